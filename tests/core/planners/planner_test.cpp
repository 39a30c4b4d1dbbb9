/*
 * Runs LLMBasedPlanner end to end against a ScriptedGateway that serves queued or per-model
 * replies and records each request. Fixture wires a proxy provider at the gateway into a registry
 * where model m1 falls back to m2, and seeds memory with one user message. plan() runs
 * planner.plan to completion and collects every streamed event. Each test queues replies, runs a
 * plan, then checks the decision, the events and the request bodies the gateway saw. Together the
 * tests cover JSON and native answers, fallback after a truncated tool call, failed calls turned
 * into error decisions, both kinds of cancellation, strategy choice and a non-streaming call.
 */
#include "core/planners/planner.h"

#include "core/llm/providers/proxy/proxy_provider.h"
#include "infra/json/json.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"
#include "support/temp_dir.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace vq_core::planners {
namespace {

namespace asio = boost::asio;
using vq_test::content_delta;
using vq_test::GatewayReply;
using vq_test::ScriptedGateway;
using vq_test::usage_chunk;

// One streamed tool call in the gateway's delta form.
std::string tool_delta(int index, std::string_view id, std::string_view name, std::string_view arguments) {
  // finish_reason stays null, so this chunk never ends the choice; the stream ends only with the
  // [DONE] that sse_text appends.
  Json call = {{"index", index}, {"id", id}, {"type", "function"},
               {"function", {{"name", name}, {"arguments", arguments}}}};
  Json chunk = {{"id", "c"}, {"model", "served-model"},
                {"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}, {"finish_reason", nullptr}}}}};
  return chunk.dump();
}

// The raw event-stream text of `payloads`, ending with [DONE].
std::string sse_text(const std::vector<std::string>& payloads) {
  std::string out;
  // Each payload becomes one "data:" event ended by a blank line, as the event-stream format
  // requires.
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out + "data: [DONE]\n\n";
}

// Provider "gw" lists m1 with m2 as its fallback. A model not listed here, such as "solo" below,
// has nothing to fall back to.
llm::config::LLMConfig config_with_fallback() {
  llm::config::LLMConfig config;
  llm::config::LLMModelConfig m1;
  m1.model_name = "m1";
  m1.fallback_models = {"m2"};
  config.providers["gw"].model_list.push_back(m1);
  return config;
}

// Each test builds a fresh Fixture, so gateway queues, temp files and memory are never shared
// between cases.
struct Fixture {
  ScriptedGateway gateway;
  vq_test::TempDir dir;
  vq_test::ScopedEnv env;
  std::shared_ptr<llm::LLMRegistry> registry = llm::LLMRegistry::empty(config_with_fallback());
  std::shared_ptr<conversation::ConversationMemory> memory =
      std::make_shared<conversation::ConversationMemory>("chat-1", 20, nullptr);

  Fixture() {
    // DEFAULT_LLM_MODEL is cleared before any planner exists, so the model always comes from the
    // request metadata.
    env.unset("DEFAULT_LLM_MODEL");
    auto provider = std::make_shared<llm::providers::proxy::LiteLLMProxyProvider>("sk", gateway.base_url());
    // Provider dumps go into the temp dir, and prompt dumps are switched off.
    provider->set_dump_dir(dir.path() / "dumps");
    provider->set_prompt_dump(false);
    registry->register_provider("gw", provider);
    // This seeded user message is what the first test expects as messages[1], right after the
    // system prompt.
    memory->append(std::make_unique<conversation::UserMessage>("read a.txt", conversation::now_utc(), true), 0);
  }

  // Each call builds a new prompter (default config, no tools) and a prompt logger writing under
  // the temp dir. native selects native tool-call mode. The workspace is the prefix later removed
  // from deliver_result attachments, so "/w/out.txt" with "/w/" becomes "out.txt".
  LLMBasedPlanner planner(bool native, std::optional<std::string> workspace = std::nullopt) {
    auto prompter = std::make_shared<DefaultAgentPrompter>(AgentClientConfig{}, tools::ToolRegistry(), registry);
    llm::PromptLoggerSettings settings;
    settings.log_dir = dir.path() / "prompts";
    settings.dump_enabled = true;
    return LLMBasedPlanner(registry, prompter, std::make_shared<llm::PromptLogger>(settings), native,
                           std::move(workspace));
  }

  static Json metadata(std::string model) {
    // preferred_llm_model is how each test picks which model, and so which gateway reply, is used.
    return Json{{"chat_id", "chat-1"}, {"session_id", "s-1"}, {"agent_config", {{"preferred_llm_model", model}}}};
  }
};

struct Run {
  std::expected<PlanningDecision, PlanError> decision;
  std::vector<Json> events;
};

Run plan(const LLMBasedPlanner& planner, Fixture& f, std::string model, std::shared_ptr<CancelSignal> cancel = nullptr,
         bool stream = true) {
  // The events vector lives behind a shared_ptr so the coroutine callback can hold it by value.
  auto events = std::make_shared<std::vector<Json>>();
  StreamCallback callback;
  // Without stream the callback stays empty, which makes the planner request a whole answer, as
  // the last test checks through the request's "stream" flag.
  if (stream) {
    callback = std::make_shared<const std::function<asio::awaitable<void>(Json)>>(
        [events](Json m) -> asio::awaitable<void> {
          events->push_back(std::move(m));
          co_return;
        });
  }
  // run_async blocks until the coroutine finishes, so events is complete when it is copied out.
  auto decision = vq_test::run_async(
      planner.plan(f.memory, {}, Fixture::metadata(std::move(model)), callback, std::move(cancel), false));
  return {std::move(decision), *events};
}

std::string shown_text(const std::vector<Json>& events) {
  // Only streaming_chunk events count as shown text; tool announcements and the complete event are
  // ignored.
  std::string out;
  for (const auto& e : events)
    if (e["type"] == "streaming_chunk") out += e["content"].get<std::string>();
  return out;
}

TEST(PlanningCall, StreamsDisplayTextAndReadsTheJsonDecision) {
  const std::string answer =
      R"({"display_to_user": "Reading **a.txt** now", "reasoning": "need the file", "confidence": 0.9, )"
      R"("tool_calls": [{"tool_name": "read_file", "parameters": {"path": "a.txt"}}]})";
  // The same answer cut at different places: the text seen is the same.
  for (std::size_t step : {1u, 3u, 7u, 40u}) {
    SCOPED_TRACE(step);
    Fixture f;
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < answer.size(); i += step) payloads.push_back(content_delta(answer.substr(i, step), "m1"));
    // The usage chunk supplies the 1200 prompt tokens checked below.
    payloads.push_back(usage_chunk(1200, 80));
    // Cut the event stream itself at odd places too.
    std::string raw = sse_text(payloads);
    std::vector<std::string> pieces;
    // A 97-byte cut lands inside "data:" lines and JSON, so the parser must buffer partial events.
    for (std::size_t i = 0; i < raw.size(); i += 97) pieces.push_back(raw.substr(i, 97));
    f.gateway.enqueue(GatewayReply::raw_sse(pieces));

    auto run = plan(f.planner(false), f, "m1");
    ASSERT_TRUE(run.decision) << run.decision.error().message;
    EXPECT_EQ(shown_text(run.events), "Reading **a.txt** now");
    EXPECT_EQ(run.decision->display_to_user, "Reading **a.txt** now");
    ASSERT_EQ(run.decision->tool_calls.size(), 1u);
    EXPECT_EQ(run.decision->tool_calls[0].tool_name, "read_file");
    EXPECT_EQ(*run.decision->raw_response, answer);
    EXPECT_EQ((*run.decision->usage)["model_used"], "m1");
    EXPECT_EQ((*run.decision->usage)["prompt_tokens"], 1200);

    const Json& complete = run.events.back();
    EXPECT_EQ(complete["type"], "streaming_complete");
    EXPECT_EQ(complete["complete_response"], answer);
    // 160000 is the limit this test expects for m1, which has no explicit max tokens in the
    // fixture config.
    EXPECT_EQ(complete["usage_info"]["max_input_tokens"], 160000);
    EXPECT_EQ(complete["usage_info"]["model_name"], "m1");
    std::vector<std::string> keys;
    // The first chunk's keys must come in exactly this order, and every event must share the one
    // message_id.
    for (auto& [k, _] : run.events.front().items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "content", "message_id", "timestamp", "chunk", "sender"}));
    for (const auto& e : run.events) EXPECT_EQ(e["message_id"], complete["message_id"]);

    auto requests = f.gateway.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = Json::parse(requests[0].body);
    EXPECT_EQ(body["model"], "m1");
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][1]["content"], "read a.txt");
    EXPECT_TRUE(body["stream"].get<bool>());
  }
}

// Native mode: the reasoning tag is kept out of the shown text, and each tool call is announced
// once in stream order, including update_todo and deliver_result, which are then intercepted. That
// leaves 3 real calls. "call:1" is sanitized to "call_1".
TEST(PlanningCall, NativeAnswerAnnouncesToolsOnceAndInterceptsVirtualTools) {
  Fixture f;
  f.gateway.enqueue(GatewayReply::sse({
      content_delta("<reasoning>plan</reasoning>Let me look."),
      tool_delta(0, "call:1", "read_file", R"({"path":"a"})"),
      tool_delta(1, "call:1", "read_file", R"({"path":"b"})"),
      tool_delta(2, "", "grep_search", R"({"query":"x"})"),
      tool_delta(3, "t", "update_todo", R"({"items":[{"id":"1","status":"pending"},"skip"]})"),
      tool_delta(4, "d", "deliver_result", R"({"summary":"done","attachments":"/w/out.txt\nnull\n/w/out.txt"})"),
      usage_chunk(10, 5),
  }));
  auto run = plan(f.planner(true, "/w/"), f, "m1");
  ASSERT_TRUE(run.decision) << run.decision.error().message;
  EXPECT_EQ(shown_text(run.events), "Let me look.");
  std::vector<std::string> announced;
  for (const auto& e : run.events)
    if (e["type"] == "streaming_tool_chunk") announced.push_back(e["tool_name"]);
  EXPECT_EQ(announced, (std::vector<std::string>{"read_file", "grep_search", "update_todo", "deliver_result"}));

  const auto& d = *run.decision;
  EXPECT_EQ(d.display_to_user, "Let me look.");
  ASSERT_EQ(d.tool_calls.size(), 3u);
  EXPECT_EQ(d.tool_calls[0].call_id, "call_1");
  // A repeated or empty id gets a fresh one, so every call id is unique.
  EXPECT_NE(d.tool_calls[1].call_id, "call_1");
  EXPECT_FALSE(d.tool_calls[2].call_id.empty());
  EXPECT_NE(d.tool_calls[1].call_id, d.tool_calls[2].call_id);
  ASSERT_TRUE(d.todo_list);
  // The string "skip" in update_todo's items is dropped, leaving the one object.
  EXPECT_EQ(d.todo_list->size(), 1u);
  ASSERT_TRUE(d.structure_to_user);
  // The text attachments are split into lines, "null" and the duplicate are dropped, and the "/w/"
  // workspace prefix is removed.
  EXPECT_EQ(*d.structure_to_user, Json::parse(R"({"summary":"done","attachments":["out.txt"]})"));
  EXPECT_TRUE(d.use_native_tool_calls);
}

// m1's arguments stop inside a string value, which counts as truncation. The planner then retries
// on m2, so the gateway sees two requests but the client sees only one streaming_complete.
TEST(PlanningCall, TruncatedToolCallFallsBackToTheNextModel) {
  Fixture f;
  f.gateway.reply_for_model("m1", GatewayReply::sse({content_delta("Working"),
                                                     tool_delta(0, "c1", "write_file", R"({"path": "a", "content": "hal)"),
                                                     usage_chunk(10, 5)}));
  f.gateway.reply_for_model("m2", GatewayReply::sse({content_delta("Working"),
                                                     tool_delta(0, "c1", "write_file", R"({"path": "a"})"),
                                                     usage_chunk(11, 6)}));
  auto run = plan(f.planner(true), f, "m1");
  ASSERT_TRUE(run.decision) << run.decision.error().message;
  ASSERT_EQ(run.decision->tool_calls.size(), 1u);
  EXPECT_EQ(run.decision->tool_calls[0].parameters, Json::parse(R"({"path": "a"})"));
  // Billed to the model that answered.
  EXPECT_EQ((*run.decision->usage)["model_used"], "m2");
  std::size_t completes = 0;
  for (const auto& e : run.events) completes += e["type"] == "streaming_complete";
  EXPECT_EQ(completes, 1u);
  EXPECT_EQ(f.gateway.requests().size(), 2u);

  // No fallback left: the truncation is the error.
  Fixture g;
  // With no fallback, even empty arguments are reported as truncation, carrying the kind, the tool
  // name and a fixed message prefix.
  g.gateway.reply_for_model("solo", GatewayReply::sse({tool_delta(0, "c1", "write_file", "")}));
  auto alone = plan(g.planner(true), g, "solo");
  ASSERT_FALSE(alone.decision);
  EXPECT_EQ(alone.decision.error().kind, PlanError::Kind::ToolCallTruncation);
  EXPECT_EQ(alone.decision.error().tool_name, "write_file");
  EXPECT_TRUE(alone.decision.error().message.starts_with("streaming tool_call 'write_file' arguments truncated: "));
}

TEST(PlanningCall, FailedModelCallsBecomeErrorDecisions) {
  struct Case {
    int status;
    const char* body;
    const char* decision_status;
    const char* error_type;
  };
  // 401 maps to MODEL_UNAVAILABLE with error_type model_unavailable; 504 maps to LLM_PARSE_ERROR
  // with api_error.
  const Case cases[] = {
      {401, R"({"error": {"message": "Invalid API Key provided"}})", "MODEL_UNAVAILABLE", "model_unavailable"},
      {504, R"({"error": {"message": "upstream timed out"}})", "LLM_PARSE_ERROR", "api_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Fixture f;
    // Three identical failures are queued so that any retries meet the same reply.
    f.gateway.enqueue(GatewayReply::json(c.status, c.body));
    f.gateway.enqueue(GatewayReply::json(c.status, c.body));
    f.gateway.enqueue(GatewayReply::json(c.status, c.body));
    auto run = plan(f.planner(true), f, "m1");
    // A failed call is a successful expected holding an error decision: raw_response starts with
    // "ERROR: ", there are no tool calls or usage, and no event is streamed.
    ASSERT_TRUE(run.decision) << run.decision.error().message;
    EXPECT_EQ(run.decision->status, c.decision_status);
    EXPECT_EQ((*run.decision->metadata)["error_type"], c.error_type);
    EXPECT_TRUE(run.decision->raw_response->starts_with("ERROR: "));
    EXPECT_TRUE(run.decision->tool_calls.empty());
    EXPECT_FALSE(run.decision->usage);
    EXPECT_FALSE(run.decision->use_native_tool_calls);
    EXPECT_TRUE(run.events.empty());
  }
}

TEST(PlanningCall, CancelStopsAStreamingAnswerPromptly) {
  Fixture f;
  GatewayReply slow = GatewayReply::sse({content_delta("one "), content_delta("two "), content_delta("three")});
  // 20 seconds between pieces means a plan that ran to the end would break the 10-second bound.
  slow.delay_between_pieces = std::chrono::seconds(20);
  f.gateway.enqueue(slow);
  auto cancel = std::make_shared<CancelSignal>();
  // The jthread joins when it leaves scope, after firing the CancelSignal 300 ms in.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel->notify();
  });
  auto started = std::chrono::steady_clock::now();
  auto run = plan(f.planner(true), f, "m1", cancel);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The stopped call is a failed model call: an error decision the planning
  // cycle can act on, not an error.
  ASSERT_TRUE(run.decision) << run.decision.error().message;
  EXPECT_EQ(run.decision->status, "LLM_PARSE_ERROR");
  EXPECT_EQ(run.decision->reasoning, "LLM call failed: LLM streaming cancelled by user");
  EXPECT_EQ(run.decision->raw_response, "ERROR: LLM streaming cancelled by user");
  EXPECT_EQ((*run.decision->metadata)["error"], "LLM streaming cancelled by user");
  EXPECT_EQ((*run.decision->metadata)["error_type"], "api_error");
  EXPECT_TRUE(run.decision->tool_calls.empty());
}

// Unlike CancelSignal, a terminal asio cancellation of the awaiting coroutine must end in an error
// result rather than an error decision. The handler also asserts that no exception escaped.
TEST(PlanningCall, CancellingTheAwaitingCoroutineEndsTheCall) {
  Fixture f;
  GatewayReply slow = GatewayReply::sse({content_delta("one "), content_delta("two")});
  slow.delay_between_pieces = std::chrono::seconds(20);
  f.gateway.enqueue(slow);
  auto planner = f.planner(true);
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<std::expected<PlanningDecision, PlanError>> outcome;
  asio::co_spawn(io, planner.plan(f.memory, {}, Fixture::metadata("m1"), nullptr, nullptr, false),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::expected<PlanningDecision, PlanError> result) {
                   ASSERT_FALSE(e);
                   outcome = std::move(result);
                 }));
  asio::steady_timer timer(io, std::chrono::milliseconds(300));
  // The timer emits the cancellation 300 ms in; io.run returns once both the coroutine and the
  // timer are done.
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  auto started = std::chrono::steady_clock::now();
  io.run();
  ASSERT_TRUE(outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(*outcome);
}

TEST(PlanningCall, StrategyFollowsTheToolSuccessRate) {
  // Expected rates: 0.8 and 0.9 are Aggressive, 0.5 is Balanced and 0.3 is Conservative.
  EXPECT_EQ(strategy_for_rate(0.5), PlanningStrategy::Balanced);
  EXPECT_EQ(strategy_for_rate(0.9), PlanningStrategy::Aggressive);
  EXPECT_EQ(strategy_for_rate(0.8), PlanningStrategy::Aggressive);
  EXPECT_EQ(strategy_for_rate(0.3), PlanningStrategy::Conservative);

  // 3 of 10 results succeeded: the prompt asks for the conservative strategy.
  Fixture f;
  auto results = std::make_unique<conversation::ToolExeResults>();
  // Successes at i = 0, 1, 2 and errors at the other 7 give a rate of 3 of 10, which is 0.3.
  for (int i = 0; i < 10; ++i)
    results->results.push_back(i < 3 ? tools::ToolResult::make_success("c", Json::object())
                                     : tools::ToolResult::make_error("c", "no"));
  f.memory->append(std::move(results), 0);
  f.gateway.enqueue(GatewayReply::sse({content_delta("ok"), usage_chunk(1, 1)}));
  auto run = plan(f.planner(true), f, "m1");
  ASSERT_TRUE(run.decision);
  auto body = Json::parse(f.gateway.requests().at(0).body);
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("STRATEGY: Conservative Approach"), std::string::npos);
}

TEST(PlanningCall, WholeAnswerWithoutAStreamCallback) {
  Fixture f;
  // A 200 JSON body with plain text: no JSON decision inside, so the text itself becomes
  // display_to_user.
  f.gateway.enqueue(GatewayReply::json(
      200, R"({"model":"m1","choices":[{"message":{"role":"assistant","content":"plain answer"}}],)"
           R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"));
  auto run = plan(f.planner(true), f, "m1", nullptr, false);
  ASSERT_TRUE(run.decision) << run.decision.error().message;
  EXPECT_EQ(run.decision->display_to_user, "plain answer");
  EXPECT_FALSE(Json::parse(f.gateway.requests().at(0).body)["stream"].get<bool>());
}

}  // namespace
}  // namespace vq_core::planners
