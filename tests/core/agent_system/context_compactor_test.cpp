/*
 * Tests ContextCompactor end to end against a scripted HTTP gateway reached through a LiteLLM
 * proxy provider. Rig wires up the gateway, an HTTP client, a FixedPrompter with fixed token
 * counts, a registry with one provider and a ConversationMemory for chat-9, plus the cancel
 * notifier and flag the compactor is given. run_check subscribes a user inbox, may start a side
 * coroutine, runs maybe_compact, waits for the side task, then closes the queue. It returns
 * whether compaction happened, what the user was sent and the memory's history afterwards. Each
 * test fills the memory with two user messages, scripts the gateway's replies and checks the
 * request, the history and the status reports.
 */
#include "core/agent_system/context_compactor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/llm/cost_estimator.h"
#include "core/llm/providers/proxy/proxy_provider.h"
#include "infra/http_client/http_client.h"
#include "infra/json/json.h"
#include "infra/log/capture.h"
#include "support/run_async.h"
#include "core/agent_system/runtime_support.h"
#include "support/scripted_gateway.h"
#include "support/temp_dir.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::sleep_for;
using testing::take_waiting;
using conversation::ConversationMemory;
using vq_infra::log::Level;
using vq_infra::log::LogCapture;
using vq_test::GatewayReply;
using vq_test::ScriptedGateway;

// Gives the memory's messages as the prompt, with fixed token counts.
class FixedPrompter : public CompactionPrompter {
 public:
  // Reported as the conversation's size; 100000 appears in the status text, and the
  // below-threshold test lowers it to 10 so no model call is made.
  std::uint64_t conversation_tokens = 100000;
  // When set, build_prompt fails before any prompt is built, so no request reaches the gateway.
  std::optional<CompactionPromptError> error;
  asio::awaitable<std::expected<CompactionPrompt, CompactionPromptError>> build_prompt(
      const ConversationMemory& memory, std::vector<std::string>, std::string, std::optional<Json>) override {
    if (error) co_return std::unexpected(*error);
    CompactionPrompt prompt;
    prompt.system_prompt = "You are the agent.";
    // With the two messages from fill(), the request becomes four messages: system prompt, both
    // user messages, then the compaction instruction.
    prompt.messages = co_await memory.get_messages(0);
    // The request's model field comes from here ("summary-model"), while the usage report takes
    // the model name the stream returns.
    prompt.suggested_model = "summary-model";
    // Token counts are put under extra.metadata.
    prompt.extra["metadata"]["system_prompt_tokens"] = 100;
    prompt.extra["metadata"]["conversation_tokens"] = conversation_tokens;
    co_return prompt;
  }
};

struct Rig {
  ScriptedGateway gateway;
  vq_test::TempDir dir;
  // The created client is dereferenced at once, so a Rig assumes client creation succeeds.
  std::shared_ptr<vq_infra::http_client::HttpClient> http = *vq_infra::http_client::HttpClient::create();
  std::shared_ptr<FixedPrompter> prompter = std::make_shared<FixedPrompter>();
  std::shared_ptr<llm::LLMRegistry> registry = llm::LLMRegistry::empty(llm::config::LLMConfig{});
  std::shared_ptr<ConversationMemory> memory = std::make_shared<ConversationMemory>("chat-9", 50, nullptr);
  // The notifier and flag are handed to the compactor; cancel_while_streaming raises both to stop
  // a running compaction.
  std::shared_ptr<vq_infra::async::Notifier> cancel = std::make_shared<vq_infra::async::Notifier>();
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  Rig() {
    // The provider sends its requests to the scripted gateway's base URL with a test key.
    auto provider = std::make_shared<llm::providers::proxy::LiteLLMProxyProvider>("sk-test", gateway.base_url(), http);
    provider->set_dump_dir(dir.path() / "dumps");
    // Dumps go under the temp dir, and prompt dumps are off.
    provider->set_prompt_dump(false);
    registry->register_provider("router", provider);
  }

  // Builds a new compactor for each run, bound to that run's message queue.
  ContextCompactor compactor(const std::shared_ptr<MessageQueue>& queue) const {
    ContextCompactor c("chat-9", "agent", CompactorServices{prompter, nullptr, registry, nullptr}, memory, cancel,
                       cancelled, queue);
    // Two attempts with 2 s limits each: the empty-summary test uses both attempts, and the cancel
    // test shows that a cancel stops before the second.
    c.set_timeouts(CompactionTimeouts{.attempts = {AttemptTimeouts{2s, 2s, 2s}, AttemptTimeouts{2s, 2s, 2s}}});
    return c;
  }
};

struct Run {
  bool compacted = false;
  std::vector<AgentMessage> to_user;
  std::vector<Json> history;
};

// Runs one check with the user's inbox collected; `during` runs beside it.
asio::awaitable<Run> run_check(const Rig& rig, std::function<asio::awaitable<void>()> during) {
  // A fresh group and queue per run, so the shutdown below counts only this run's tasks.
  auto group = vq_infra::async::TaskGroup::create("c");
  auto queue = MessageQueue::create(co_await asio::this_coro::executor, group);
  // Subscribes before start() so every report meant for the user is kept.
  auto user = queue->subscribe("user");
  queue->start();
  auto side = vq_infra::async::TaskGroup::create("side");
  // The side task lives in its own group, so wait_idle below waits for it alone.
  if (during) side->spawn(co_await asio::this_coro::executor, during());
  Run run;
  ContextCompactor compactor = rig.compactor(queue);
  run.compacted = co_await compactor.maybe_compact(std::nullopt);
  // Lets the side task finish (up to 5 s) before the inbox is read, since it may still be adding
  // to the memory.
  co_await side->wait_idle(5s);
  // Closing first means take_waiting gets exactly what was routed during the run.
  queue->close();
  run.to_user = take_waiting(user);
  co_await group->shutdown(100ms);
  // Read after the run, so items added while the summary was written show up too.
  run.history = co_await rig.memory->get_messages(0);
  co_return run;
}

// Seeds two user messages; their results are ignored.
asio::awaitable<void> fill(std::shared_ptr<ConversationMemory> memory) {
  (void)co_await memory->add_user_message("please refactor the parser");
  (void)co_await memory->add_user_message("and keep the tests green");
}

// The summary block trims to "Refactor the parser; tests green.", 33 characters, which gives the
// "33 chars summary" in the status text.
const std::string kAnswer = "<analysis>went through it</analysis>\n<summary>\nRefactor the parser; tests green.\n</summary>";

TEST(ContextCompaction, ReplacesTheHistoryWithTheSummaryAndReportsItsCost) {
  LogCapture capture;
  Rig rig;
  testing::run_on_strand(fill(rig.memory));
  // The answer arrives in two pieces split at character 20, the first naming model
  // "summary-model-v2", then usage of 100 prompt and 20 completion tokens.
  rig.gateway.enqueue(GatewayReply::sse(
      {vq_test::content_delta(kAnswer.substr(0, 20), "summary-model-v2"), vq_test::content_delta(kAnswer.substr(20)),
       vq_test::usage_chunk(100, 20)}));
  auto run = testing::run_on_strand(run_check(rig, nullptr), 2);
  ASSERT_TRUE(run.compacted);

  // The model saw the system prompt, the conversation, then the instruction.
  auto requests = rig.gateway.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Reads back what the provider sent to the gateway.
  auto body = *vq_infra::json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "summary-model");
  EXPECT_EQ(body["stream"], true);
  auto& messages = body["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["content"], "You are the agent.");
  EXPECT_EQ(messages[1]["content"], "please refactor the parser");
  EXPECT_EQ(messages[3]["role"], "user");
  EXPECT_EQ(messages[3]["content"], std::string(kCompactionPrompt));
  // The summary request offers the model no tools.
  EXPECT_FALSE(body.contains("tools"));

  // The two stored messages are replaced by a single message that wraps the summary in
  // continuation text.
  ASSERT_EQ(run.history.size(), 1u);
  EXPECT_EQ(run.history[0]["content"],
            "[This session is being continued from a previous conversation that ran out of context. The summary "
            "below covers the earlier portion of the conversation.]\n\nRefactor the parser; tests green.\n\n[Please "
            "continue the conversation from where we left it off without asking the user any further questions. "
            "Continue with the last task that you were asked to work on.]");

  // The last message to the user is the completed compaction status.
  ASSERT_FALSE(run.to_user.empty());
  const auto& status = run.to_user.back();
  EXPECT_EQ(status.message_type, "status_update");
  const Json& content = status.data["content"];
  EXPECT_EQ(status.data["context_info"]["update_type"], "tool_execution_result");
  EXPECT_EQ(content["tool"], "Compact Conversation...");
  EXPECT_EQ(content["status"], "completed");
  EXPECT_EQ(content["message"], "Compressed earlier conversation context");
  EXPECT_EQ(content["display_to_user"],
            "\u2705 Compressed earlier conversation context (100000 tokens -> 33 chars summary)");
  EXPECT_EQ(content["result"]["summary"], "Compressed earlier conversation context (100000 tokens -> 33 chars summary)");
  // 120 = 100 prompt + 20 completion tokens from the usage chunk.
  EXPECT_EQ(status.data["usage_info"]["total_tokens"], 120);
  EXPECT_EQ(status.data["usage_info"]["cached_tokens"], 0);
  EXPECT_EQ(status.data["usage_info"]["model"], "summary-model-v2");
  // Priced by the process-wide estimator, as every other model call is.
  const double cost = status.data["usage_info"]["cost"].get<double>();
  EXPECT_GT(cost, 0.0);
  // The cost must equal the estimator's price for 100 input and 20 output tokens with zero for the
  // two other counts.
  EXPECT_DOUBLE_EQ(cost, llm::cost_estimator::global().estimate_cost("summary-model-v2", 100, 20, 0, 0));
  // The answer itself is not written at info level.
  for (const auto& line : capture.messages(Level::Info)) EXPECT_EQ(line.find("Refactor the parser"), std::string::npos);
}

// A system prompt that alone fills the model's input is no case for
// compaction: nothing is summarised, nothing is reported as a failed step.
TEST(ContextCompaction, ASystemPromptTooLargeForTheModelIsNotCompacted) {
  LogCapture capture;
  Rig rig;
  testing::run_on_strand(fill(rig.memory));
  // The prompter fails as if the system prompt alone overflowed the model's input: no request, no
  // report to the user, no warning mentioning compaction.
  rig.prompter->error = CompactionPromptError{"System prompt (900 tokens) does not fit the model's context of 800 tokens",
                                              true};
  auto run = testing::run_on_strand(run_check(rig, nullptr), 2);
  EXPECT_FALSE(run.compacted);
  EXPECT_EQ(run.history.size(), 2u);
  EXPECT_TRUE(run.to_user.empty());
  EXPECT_TRUE(rig.gateway.requests().empty());
  // Any warning that contains "compact" fails the test and is printed.
  for (const auto& line : capture.messages(Level::Warn)) EXPECT_EQ(line.find("compact"), std::string::npos) << line;
}

asio::awaitable<void> add_late_item(std::shared_ptr<ConversationMemory> memory) {
  // 150 ms falls inside the gateway's 400 ms delay, so the item arrives after the prompt was built
  // but before the summary comes back.
  co_await sleep_for(150ms);  // while the gateway holds the answer back
  (void)co_await memory->add_user_message("one more thing: rename the module");
}

TEST(ContextCompaction, ItemsAddedWhileTheSummaryIsWrittenAreKept) {
  Rig rig;
  testing::run_on_strand(fill(rig.memory));
  auto reply = GatewayReply::sse({vq_test::content_delta(kAnswer)});
  // Holds the answer back long enough for add_late_item to write during compaction.
  reply.delay_before_headers = 400ms;
  rig.gateway.enqueue(reply);
  auto memory = rig.memory;
  auto run = testing::run_on_strand(run_check(rig, [memory] { return add_late_item(memory); }), 2);
  ASSERT_TRUE(run.compacted);
  // The summary comes first, then the late item, which is kept rather than summarised away.
  ASSERT_EQ(run.history.size(), 2u);
  EXPECT_TRUE(run.history[0]["content"].get<std::string>().starts_with("[This session is being continued"));
  EXPECT_EQ(run.history[1]["content"], "one more thing: rename the module");
}

TEST(ContextCompaction, AnEmptySummaryOrFailedAttemptsLeaveTheHistoryAndReportFailure) {
  LogCapture capture;
  Rig rig;
  testing::run_on_strand(fill(rig.memory));
  // First attempt: only white space; second: an empty block, which extracts to nothing.
  rig.gateway.enqueue(GatewayReply::sse({vq_test::content_delta("  \n ")}));
  rig.gateway.enqueue(GatewayReply::sse({vq_test::content_delta("<summary>   </summary>")}));
  auto run = testing::run_on_strand(run_check(rig, nullptr), 2);
  EXPECT_FALSE(run.compacted);
  EXPECT_EQ(run.history.size(), 2u);
  ASSERT_FALSE(run.to_user.empty());
  const Json& content = run.to_user.back().data["content"];
  EXPECT_EQ(content["status"], "failed");
  // The error text names the last cause, an empty summary.
  EXPECT_EQ(content["error"], "Auto-compaction failed: empty compaction summary");
  EXPECT_EQ(content["display_to_user"], "\u26a0\ufe0f Auto-compaction failed: empty compaction summary");
  auto warnings = capture.messages(Level::Warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "[chat_id=chat-9] Compaction attempt 1: model=summary-model returned empty summary after streaming"),
            warnings.end());
}

// Cancels once the gateway holds the request and its first piece has had time to
// arrive, so a loaded machine's slow start cannot put the cancel before the stream.
asio::awaitable<void> cancel_while_streaming(const ScriptedGateway& gateway,
                                             std::shared_ptr<vq_infra::async::Notifier> cancel,
                                             std::shared_ptr<std::atomic<bool>> flag,
                                             std::shared_ptr<std::chrono::steady_clock::time_point> cancelled_at) {
  // Polls every 10 ms, for up to 10 s, until the gateway has the request.
  for (int i = 0; i < 1000 && gateway.requests().empty(); ++i) co_await sleep_for(10ms);
  // The first piece comes at once and the next only 3 s later, so after 200 ms the stream is
  // mid-transfer.
  co_await sleep_for(200ms);
  *cancelled_at = std::chrono::steady_clock::now();
  flag->store(true);
  cancel->notify_all();
}

TEST(ContextCompaction, CancellingDuringTheStreamStopsPromptlyAndEndsTheTransfer) {
  LogCapture capture;
  Rig rig;
  testing::run_on_strand(fill(rig.memory));
  auto reply = GatewayReply::sse({vq_test::content_delta("<summary>part"), vq_test::content_delta(" two"),
                                  vq_test::content_delta(" three</summary>")});
  // With 3 s between pieces, a stop within 1500 ms of the cancel can only come from the cancel.
  reply.delay_between_pieces = 3s;
  rig.gateway.enqueue(reply);
  auto cancel = rig.cancel;
  auto flag = rig.cancelled;
  auto cancelled_at = std::make_shared<std::chrono::steady_clock::time_point>();
  const ScriptedGateway& gateway = rig.gateway;
  auto run = testing::run_on_strand(run_check(rig,
                                              [&gateway, cancel, flag, cancelled_at] {
                                                return cancel_while_streaming(gateway, cancel, flag, cancelled_at);
                                              }),
                                    2);
  const auto after_cancel = std::chrono::steady_clock::now() - *cancelled_at;
  EXPECT_FALSE(run.compacted);
  EXPECT_LT(after_cancel, 1500ms);  // well before the gateway's next piece
  EXPECT_EQ(run.history.size(), 2u);
  // A cancelled stream ends as an overall failure, not as an empty summary.
  EXPECT_EQ(run.to_user.back().data["content"]["error"], "All compaction attempts failed");
  EXPECT_EQ(rig.gateway.requests().size(), 1u);  // no second attempt
  // The transfer may end a little after the compactor returns, so this polls for up to a second,
  // blocking the test thread.
  for (int i = 0; i < 100 && rig.http->transfers_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.http->transfers_in_flight(), 0u);
  auto info = capture.messages(Level::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "[chat_id=chat-9] Auto-compact cancelled during stream consume"),
            info.end());
}

TEST(ContextCompaction, BelowTheThresholdNothingIsAsked) {
  Rig rig;
  testing::run_on_strand(fill(rig.memory));
  // Ten conversation tokens is below the compaction threshold, so no prompt is sent and nothing is
  // reported.
  rig.prompter->conversation_tokens = 10;
  auto run = testing::run_on_strand(run_check(rig, nullptr), 2);
  EXPECT_FALSE(run.compacted);
  EXPECT_TRUE(rig.gateway.requests().empty());
  EXPECT_TRUE(run.to_user.empty());
}

TEST(ContextCompaction, SummaryIsTheFirstBlockOrTheWholeTrimmedAnswer) {
  // Only the first summary block counts, trimmed of its newlines.
  EXPECT_EQ(extract_summary("<analysis>a</analysis>\n<summary>\nS\n</summary><summary>T</summary>"), "S");
  EXPECT_EQ(extract_summary("  just text \n"), "just text");
  // An unterminated tag is no block, so the whole trimmed answer is kept, tag included.
  EXPECT_EQ(extract_summary("<summary>unterminated"), "<summary>unterminated");
  EXPECT_TRUE(new_compaction_call_id().starts_with("conversation_compactor_"));
  // The id is the prefix plus eight characters.
  EXPECT_EQ(new_compaction_call_id().size(), std::string("conversation_compactor_").size() + 8);
}

}  // namespace
}  // namespace vq_core::agent_system
