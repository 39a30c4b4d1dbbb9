// The Claude Code agent through its agent system, with the real Claude Code
// program offline against the scripted Messages API.
#include "core/agent_system/claude_agent_loop.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/agent_system/autosystem.h"
#include "core/agent_system/runtime_support.h"
#include "core/claude_session_store/file_store.h"
#include "core/claude_session_store/rewind_service.h"
#include "support/temp_dir.h"
#include "wrenlow/test_support.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wrenlow_test::ClaudeEnv;

// The processes whose environment names `home`: the program and whatever it started.
std::size_t processes_with_home(const std::filesystem::path& home) {
  // Matches the exact environment entry, so a process whose HOME merely starts with this path is
  // not counted.
  const std::string wanted = "HOME=" + home.string();
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only numeric entries under /proc are processes; the others are skipped.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // environ holds NUL-separated entries, hence the '\0' delimiter in getline.
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(in, variable, '\0'))
      if (variable == wanted) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The state letter comes after the last ')' because the command name in parentheses may
        // itself contain ')'; for example, in "41 (sleep) Z 1" the Z two characters past ')' marks
        // a zombie, which is not counted, while an unreadable stat line still counts the process.
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z') ++count;
        break;
      }
  }
  return count;
}

// What reached the user, in order.
struct Events {
  std::mutex mutex;
  std::vector<Json> all;
  std::vector<Json> taken() {
    std::lock_guard lock(mutex);
    return all;
  }
  // True once at least count end_conversation events have arrived; request passes the earlier
  // total plus one so it waits for its own end.
  bool has_end(std::size_t count) {
    std::lock_guard lock(mutex);
    return std::ranges::count_if(all, [](const Json& e) { return e["message_type"] == "end_conversation"; }) >=
           static_cast<std::ptrdiff_t>(count);
  }
};

struct Harness {
  ClaudeEnv env;
  // One approvals object serves every system this harness builds, so what one request decided is
  // seen by the next request in the same chat.
  DeniedTools approvals;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  // Filled by record_checkpoint in turn order; the rewind test pushes these pairs as session
  // records.
  std::vector<std::pair<std::string, std::string>> checkpoints;  // (client session, uuid)

  Json config(const std::string& session, std::optional<std::string> resume = std::nullopt) {
    Json c = Json::object();
    c["org_id"] = "org";
    c["human_user_id"] = "user-1";
    c["session_id"] = session;
    c["agent_id"] = "agent_1";
    c["chat_id"] = "chat-1";
    c["workspace"] = env.work().string();
    c["metadata"] = Json::object();
    // A resume session id is passed under metadata.resume and is left out entirely when absent.
    if (resume) c["metadata"]["resume"] = *resume;
    return c;
  }

  std::shared_ptr<AutoSystem> system(asio::any_io_executor ex, Json config) {
    ClaudeAgentDeps deps;
    deps.base_options = env.options();
    // The LLM config is a default one with no configured models, so model choice falls back to the
    // built-in default id that the first test expects.
    deps.load_llm_config = [] { return std::expected<llm::config::LLMConfig, std::string>(llm::config::LLMConfig{}); };
    deps.approvals = &approvals;
    deps.record_checkpoint = [this](const claude_message_adapter::SessionIdentity& id,
                                    std::string uuid) -> asio::awaitable<void> {
      // The id recorded is the identity's session id, which the test expects to be the client
      // session it sent ("c1"), not the program's own session.
      checkpoints.emplace_back(id.session_id, std::move(uuid));
      co_return;
    };
    auto out = events;
    OutputCallback output = [out](Json value) -> asio::awaitable<void> {
      std::lock_guard lock(out->mutex);
      out->all.push_back(std::move(value));
      co_return;
    };
    // The planning setup is left empty and the loop setup is given instead, so this system runs
    // the program-backed loop.
    return AutoSystem::create(ex, AutoSystemConfig{"agent_1", "coding_agent", "ClaudeAgent"}, std::move(output), {},
                              ClaudeAgentSetup{std::move(config), make_claude_agent_loop(std::move(deps))});
  }

  // One request with one prompt, run to its end_conversation.
  void request(const std::string& session, const std::string& prompt, std::optional<std::string> resume = std::nullopt) {
    // Counts the end events already seen, so the wait below stops at this request's own end and
    // not at an earlier one.
    const std::size_t ends = std::ranges::count_if(events->taken(), [](const Json& e) {
      return e["message_type"] == "end_conversation";
    });
    testing::run_on_strand([](Harness& h, Json config, std::string prompt, std::size_t ends) -> asio::awaitable<void> {
      auto system = h.system(co_await asio::this_coro::executor, std::move(config));
      EXPECT_TRUE(co_await system->start());
      Json request = Json::object();
      request["data"] = {{"content", {{"text", prompt}}}};
      EXPECT_TRUE(system->send_user_request(request));
      // Waits up to 600 × 50 ms, about 30 s, for the turn to end before shutting down anyway.
      for (int i = 0; i < 600 && !h.events->has_end(ends + 1); ++i) co_await testing::sleep_for(50ms);
      co_await system->shutdown(500ms);
      // No task may survive shutdown, including whatever the loop spawned for the program.
      EXPECT_EQ(system->live_tasks(), 0u);
    }(*this, config(session, std::move(resume)), prompt, ends), 2);
  }
};

// Builds one label per event as message_type, then ":type" from data, then ":event" from the
// content object, and adds ":complete" to a thinking_message without a chunk.
std::vector<std::string> kinds(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string kind = e["message_type"].get<std::string>();
    const Json& d = e["data"];
    if (d.contains("type")) kind += ":" + d["type"].get<std::string>();
    if (d.contains("content") && d["content"].is_object() && d["content"].contains("event"))
      kind += ":" + d["content"]["event"].get<std::string>();
    if (kind == "thinking_message" && !d.contains("chunk")) kind += ":complete";
    // Consecutive streaming chunks collapse into one label; for example, chunk, chunk, complete
    // becomes chunk, complete, so the expected lists do not depend on how the text was split.
    if (out.empty() || out.back() != kind || kind != "streaming_message:streaming_chunk") out.push_back(kind);
  }
  return out;
}

// Returns the first event whose data.content is an object with a matching event, or nullptr; value
// with a default avoids a throw when event is missing.
const Json* find_event(const std::vector<Json>& events, const std::string& event) {
  for (const auto& e : events)
    if (e["data"].contains("content") && e["data"]["content"].is_object() &&
        e["data"]["content"].value("event", "") == event)
      return &e;
  return nullptr;
}

class ClaudeAgentProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test in this fixture needs the real program, and the macro checks for it before each
    // test.
    VQ_REQUIRE_CLAUDE_PROGRAM();
  }
};

TEST_F(ClaudeAgentProgram, ATurnStreamsThinkingTextAndResultAndTheNextRequestResumesIt) {
  Harness h;
  h.request("c1", "[[think:pondering]] remember kestrel");
  auto first = h.events->taken();
  EXPECT_EQ(kinds(first), (std::vector<std::string>{"system_alert:checkpoint_captured", "thinking_message",
                                                    "thinking_message:complete", "streaming_message:streaming_chunk",
                                                    "system_alert:task_completed", "streaming_message:streaming_complete",
                                                    "conversation", "end_conversation"}));
  const Json* done = find_event(first, "task_completed");
  ASSERT_NE(done, nullptr);
  const std::string session = done->at("data")["content"]["session_id"].get<std::string>();
  EXPECT_FALSE(session.empty());
  // task_completed leaves model_used null, while the streaming_complete usage info below carries
  // the resolved default id.
  EXPECT_TRUE(done->at("data")["content"]["model_used"].is_null());
  for (const auto& e : first) {
    if (e["message_type"] == "thinking_message" && e["data"].contains("chunk")) {
      EXPECT_EQ(e["data"]["chunk"], "pondering");
    }
    if (e["data"].value("type", "") == "streaming_complete") {
      EXPECT_EQ(e["data"]["complete_response"], "Hello from script");
      EXPECT_EQ(e["data"]["usage_info"]["model_used"], "us.anthropic.claude-sonnet-4-5-20250929-v1:0");
      // 160000 is the max_input_tokens that build_usage_info writes, as ClaudeUsageInfo checks
      // below.
      EXPECT_EQ(e["data"]["usage_info"]["max_input_tokens"], 160000);
    }
    if (e["message_type"] == "conversation") {
      EXPECT_EQ(e["data"]["content"]["display_to_user"], "Hello from script");
    }
    if (e["message_type"] == "end_conversation") {
      EXPECT_EQ(e["data"]["content"]["reason"], "completed");
    }
  }
  // The checkpoint the program gave the prompt was kept for this client session.
  const Json* captured = find_event(first, "checkpoint_captured");
  ASSERT_NE(captured, nullptr);
  ASSERT_EQ(h.checkpoints.size(), 1u);
  // The single checkpoint is tied to client session "c1" and to the same uuid the user was shown.
  EXPECT_EQ(h.checkpoints[0], std::make_pair(std::string("c1"), captured->at("data")["content"]["checkpoint_uuid"].get<std::string>()));
  // The next request resumes the recorded session on a fork: the model sees
  // the earlier turn, and the turn reports a new session.
  const auto before = h.env.api().requests().size();
  h.request("c2", "what was the word?", session);
  auto second = h.events->taken();
  // Events keep piling up in the same harness, so the second turn's events are everything after
  // the first turn's count.
  const std::vector<Json> later(second.begin() + static_cast<std::ptrdiff_t>(first.size()), second.end());
  const Json* resumed = find_event(later, "task_completed");
  ASSERT_NE(resumed, nullptr);
  EXPECT_NE(resumed->at("data")["content"]["session_id"], session);
  ASSERT_GT(h.env.api().requests().size(), before);
  EXPECT_NE(h.env.api().requests().at(before).dump().find("kestrel"), std::string::npos);
}

// A turn whose result is an error says so in its alert and ends as failed.
TEST_F(ClaudeAgentProgram, AnErrorResultEndsTheConversationAsAnError) {
  Harness h;
  // The scripted API answers with status 500, so the turn ends with an error alert and an end
  // reason of "error".
  h.request("c1", "[[status:500]]");
  auto events = h.events->taken();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["message_type"], "end_conversation");
  EXPECT_EQ(events.back()["data"]["content"]["reason"], "error");
  EXPECT_NE(find_event(events, "error"), nullptr);
}

// A tool is refused on its first use in a chat and allowed in the chat's next
// turn; the file that turn writes is rewound through the checkpoint it got.
TEST_F(ClaudeAgentProgram, ToolUseIsAskedForThenAllowedAndItsFileChangeCanBeRewound) {
  Harness h;
  const auto file = h.env.work() / "notes.txt";
  const std::string prompt = "[[write:" + file.string() + "|new]]";
  h.request("c1", prompt);
  auto first = h.events->taken();
  auto first_kinds = kinds(first);
  // The write shows up as a tool message to the user even though it is refused.
  EXPECT_NE(std::ranges::find(first_kinds, "streaming_tool_message"), first_kinds.end());
  EXPECT_FALSE(std::filesystem::exists(file));  // refused: the user is asked first
  const std::string session1 = find_event(first, "task_completed")->at("data")["content"]["session_id"];
  h.request("c2", prompt, session1);
  auto all = h.events->taken();
  // The second turn's events are those after the first turn's count.
  const std::vector<Json> second(all.begin() + first.size(), all.end());
  std::ostringstream written;
  written << std::ifstream(file).rdbuf();
  EXPECT_EQ(written.str(), "new");
  const std::string session2 = find_event(second, "task_completed")->at("data")["content"]["session_id"];
  ASSERT_EQ(h.checkpoints.size(), 2u);
  // The chain as the server records it, then the rewind to before turn two.
  vq_test::TempDir store_dir;
  // The session service runs on a fresh file-backed store; open returns an expected value, which
  // is dereferenced and moved into a shared_ptr.
  claude_session_store::ClaudeSessionService sessions(
      std::shared_ptr<claude_session_store::ClaudeSessionStore>(
          std::move(*claude_session_store::FileClaudeSessionStore::open(store_dir.path()))));
  auto base = h.env.options();
  auto outcome = testing::run_on_strand([](claude_session_store::ClaudeSessionService sessions, Harness& h,
                                           std::string s1, std::string s2, wrenlow::ClaudeCodeOptions base)
                                            -> asio::awaitable<std::expected<claude_session_store::RewindOutcome,
                                                                             claude_session_store::StoreError>> {
    for (std::size_t i = 0; i < 2; ++i) {
      // Record i pairs the program's session from turn i with that turn's client session and
      // checkpoint uuid, so the chain matches the order of the turns.
      claude_session_store::SessionRecord record{i == 0 ? s1 : s2, h.checkpoints[i].first, h.checkpoints[i].second};
      auto pushed = co_await sessions.push_session_record("chat-1", std::move(record), "org", "user-1", std::nullopt);
      EXPECT_TRUE(pushed.has_value());
    }
    // Named first: g++ 12 mishandles temporaries inside an awaited expression.
    auto ex = co_await asio::this_coro::executor;
    claude_session_store::RewindService rewind(sessions, claude_session_store::claude_code_rewinder(ex, base));
    const std::string chat = "chat-1";
    const std::string target = "c2";
    const auto work = h.env.work();
    // Rewinding to before client session "c2" restores files to that turn's checkpoint, when
    // notes.txt did not yet exist, so the file is expected to be removed.
    auto rewinding = rewind.rewind_before_session(chat, target, work);
    co_return co_await std::move(rewinding);
  }(sessions, h, session1, session2, base), 2);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->success) << outcome->error.value_or("");
  EXPECT_TRUE(outcome->files_restored);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A cancel in the middle of a slow turn: the turn still closes with its
// events, and no process of the program is left.
TEST_F(ClaudeAgentProgram, CancelMidTurnEndsTheTurnAndTheWholeProcessGroup) {
  Harness h;
  std::size_t during = 0, after = 99;
  testing::run_on_strand([](Harness& h, std::size_t& during, std::size_t& after) -> asio::awaitable<void> {
    auto system = h.system(co_await asio::this_coro::executor, h.config("c1"));
    EXPECT_TRUE(co_await system->start());
    Json request = Json::object();
    request["data"] = {{"content", {{"text", "[[slow]]"}}}};
    EXPECT_TRUE(system->send_user_request(request));
    auto chunks = [&h] {
      auto all = h.events->taken();
      return std::ranges::count_if(all, [](const Json& e) { return e["data"].value("type", "") == "streaming_chunk"; });
    };
    // Waits for two streaming chunks so the cancel lands in the middle of the slow turn rather
    // than before it starts or after it ends.
    for (int i = 0; i < 600 && chunks() < 2; ++i) co_await testing::sleep_for(50ms);
    // At least one process carrying the harness HOME should be alive while the turn streams.
    during = processes_with_home(h.env.home());
    // The reason passed to cancel comes back unchanged in the result.
    auto cancelled = co_await system->cancel("user_cancelled", std::nullopt, false);
    EXPECT_EQ(cancelled.reason, "user_cancelled");
    // Waits up to 100 × 50 ms for the turn to close with its end event after the cancel.
    for (int i = 0; i < 100 && !h.events->has_end(1); ++i) co_await testing::sleep_for(50ms);
    co_await system->shutdown(500ms);
    EXPECT_EQ(system->live_tasks(), 0u);
    // Polls up to 200 × 25 ms, about 5 s, for the program and everything it started to exit;
    // zombies are not counted.
    for (int i = 0; i < 200 && (after = processes_with_home(h.env.home())) > 0; ++i) co_await testing::sleep_for(25ms);
  }(h, during, after), 2);
  EXPECT_GE(during, 1u);
  EXPECT_EQ(after, 0u);
  auto events = h.events->taken();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["message_type"], "end_conversation");
  // Even a cancelled turn ends with reason "completed" and still reports task_completed.
  EXPECT_EQ(events.back()["data"]["content"]["reason"], "completed");
  EXPECT_NE(find_event(events, "task_completed"), nullptr);
}

}  // namespace
}  // namespace vq_core::agent_system

namespace vq_core::agent_system {
namespace {

TEST(ClaudeModelChoice, ConfiguredNamesIdsShortNamesAndTheDefault) {
  llm::config::LLMConfig with_list;
  with_list.claude_engine = llm::config::ClaudeEngineConfig{
      {{"Claude-Sonnet", "bedrock-sonnet-id", "bedrock", {}}, {"third", "third-id", "third_party", {{"ENABLE_TOOL_SEARCH", "auto"}}}}};
  const llm::config::LLMConfig empty;
  struct Case {
    std::optional<std::string> preferred;
    bool list;
    std::string model;
  };
  // Cases: a trimmed, case-insensitive match on a configured name returns that entry's id; without
  // a list, "  claude-sonnet " comes back untouched, spaces included; an id-like value is trimmed;
  // short names map to fixed default ids even when a list is present; an unknown or blank name
  // passes through as given; no preference gives the default id.
  for (const Case& c : {Case{"  claude-sonnet ", true, "bedrock-sonnet-id"}, Case{"  claude-sonnet ", false, "  claude-sonnet "},
                        Case{" US.Anthropic.x ", false, "US.Anthropic.x"}, Case{"ARN:aws:bedrock", false, "ARN:aws:bedrock"},
                        Case{"sonnet", false, "us.anthropic.claude-sonnet-4-5-20250929-v1:0"},
                        Case{"opus", true, "us.anthropic.claude-opus-4-1-20250805-v1:0"}, Case{"gpt-x", true, "gpt-x"},
                        Case{"   ", true, "   "}, Case{std::nullopt, true, "us.anthropic.claude-sonnet-4-5-20250929-v1:0"}}) {
    // The streamed message shows the preferred name, or "None" when absent, so a failing case can
    // be identified.
    EXPECT_EQ(resolve_claude_model(c.preferred, c.list ? with_list : empty), c.model) << c.preferred.value_or("None");
  }
  using Env = std::map<std::string, std::string>;
  // Lookup trims the name; a third_party entry sets the provider flag variable to empty and adds
  // its own environment entries, while the "bedrock" entry sets that flag to "1" and turns off
  // experimental betas.
  EXPECT_EQ(claude_env_for_model(" third ", with_list), (Env{{"CLAUDE_CODE_USE_BEDROCK", ""}, {"ENABLE_TOOL_SEARCH", "auto"}}));
  EXPECT_EQ(claude_env_for_model("Claude-Sonnet", with_list),
            (Env{{"CLAUDE_CODE_USE_BEDROCK", "1"}, {"CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS", "1"}}));
  EXPECT_TRUE(claude_env_for_model("claude-sonnet", with_list).empty());  // the environment compares exactly
  // No preference means no extra environment.
  EXPECT_TRUE(claude_env_for_model(std::nullopt, with_list).empty());
}

TEST(ClaudeUsageInfo, TokensCostAndResponseTime) {
  wrenlow::ResultMessage result;
  result.duration_api_ms = 2500;
  result.usage = Json{{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 7}, {"cache_creation_input_tokens", 3}};
  result.total_cost_usd = 0.25;
  // prompt_tokens is input plus cache reads, 10 + 7 = 17; total is 17 + 5 = 22; response_time is
  // 2500 ms of API time, which is 2.5 s; model_name is "claude" when no preference is given.
  auto info = build_usage_info(result, "resolved", std::nullopt, std::chrono::system_clock::now(), "rid");
  // Comparing the serialized string also fixes the key order of the usage object.
  EXPECT_EQ(vq_infra::json::to_string(info),
            R"({"request_id":"rid","model_used":"resolved","response_time":2.5,"prompt_tokens":17,"completion_tokens":5,)"
            R"("total_tokens":22,"cost":0.25,"model_name":"claude","cached_tokens":7,"cache_creation_tokens":3,"max_input_tokens":160000})");
  wrenlow::ResultMessage bare;  // no usage, no cost, no API time: the wall clock
  auto started = std::chrono::system_clock::now() - std::chrono::seconds(2);
  // With no API time, response_time is measured on the wall clock from started, here at least 2 s;
  // missing usage and cost become 0, and model_name is the preferred name "pref".
  auto measured = build_usage_info(bare, "m", "pref", started, "r");
  EXPECT_GE(measured["response_time"].get<double>(), 2.0);
  EXPECT_EQ(measured["prompt_tokens"], 0);
  EXPECT_EQ(measured["cost"], 0.0);
  EXPECT_EQ(measured["model_name"], "pref");
}

}  // namespace
}  // namespace vq_core::agent_system
