// The planning agent end to end: AutoSystem, the coding tools on a real
// temporary project, the planner over the scripted gateway and the SQLite
// conversation store.
#include "core/agent_system/planning_agent.h"

#include <gtest/gtest.h>

#include "core/agent_system/planning_agent_entity.h"
#include "core/agent_system/planning_harness.h"
#include "core/agent_system/runtime_support.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::answer;
using testing::call;
using testing::decision;
using testing::eventually;
using testing::Harness;
using testing::pause;
using testing::raw_answer;
using vq_test::GatewayReply;

// Reads the whole file as text; a missing file gives an empty string, because the failed stream
// yields no characters.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Five replies are consumed in the order they were enqueued. Three single-call tool decisions and
// a closing answer serve the first request, and the fifth reply serves the second request. So the
// test also shows that the second turn made exactly one model call.
TEST(PlanningAgent, ReadsEditsRunsAndAnswersThenTheNextRequestSeesTheHistory) {
  Harness h;
  // Each tool decision carries one call, so the first turn produces three tool_execution_start and
  // three tool_execution_result updates. The edit depends on a.txt holding "hello world\n" as the
  // harness writes it.
  h.gateway.enqueue(answer(decision("Reading", {call("read_file", {{"target_file", "a.txt"}, {"should_read_entire_file", true}})})));
  h.gateway.enqueue(answer(decision(
      "Editing", {call("write_file", {{"operation", "edit"}, {"path", "a.txt"}, {"old_text", "hello"}, {"new_text", "goodbye"}})})));
  h.gateway.enqueue(answer(decision("Running", {call("run_terminal_cmd", {{"command", "cat a.txt"}, {"is_service_start", false}})})));
  // This decision has an empty tool_calls list and is the last one of the first turn;
  // end_conversation is awaited after it.
  h.gateway.enqueue(answer(decision("The file now says goodbye world.")));
  h.gateway.enqueue(answer(decision("I changed hello to goodbye.")));
  std::vector<Json> first;
  // h and first are passed as coroutine parameters, not captured. A lambda coroutine's captures
  // live in the closure object, which is a temporary here and is gone before the coroutine
  // finishes; parameters are kept in the coroutine frame.
  testing::run_on_strand([](Harness& h, std::vector<Json>& first) -> asio::awaitable<void> {
    auto system = co_await h.start("s-1");
    EXPECT_TRUE(system->send_user_request(Harness::request("change hello to goodbye", {{"session_id", "s-1"}})));
    EXPECT_TRUE(co_await eventually([&] { return h.output->count("end_conversation") == 1; }));
    co_await system->shutdown(200ms);
    // Taken before the next start, because start replaces h.output with a fresh Output and the
    // first turn's values could no longer be reached through it.
    first = h.output->taken();

    // A new request is a new agent system; the history comes from the store.
    auto next = co_await h.start("s-2");
    EXPECT_TRUE(next->send_user_request(Harness::request("what did you change?")));
    EXPECT_TRUE(co_await eventually([&] { return h.output->count("end_conversation") == 1; }));
    co_await next->shutdown(200ms);
  }(h, first), 2);

  EXPECT_EQ(slurp(h.project() / "a.txt"), "goodbye world\n");
  std::size_t starts = 0, results = 0, answers = 0;
  Json closing;
  // Booleans add as 0 or 1, so each counter tallies the matching updates.
  for (const auto& v : first) {
    const std::string update = testing::update_type(v);
    starts += update == "tool_execution_start";
    results += update == "tool_execution_result";
    // Four conversation messages, one display text for each decision of the first turn, the three
    // tool decisions included; the sender is the agent_name the harness sets.
    if (v["message_type"] == "conversation") {
      ++answers;
      EXPECT_EQ(v["data"]["content"]["sender"], "Coder");
    }
    if (v["message_type"] == "end_conversation") closing = v["data"];
    if (update == "tool_execution_result") {
      EXPECT_TRUE(v["data"]["content"]["success"].get<bool>()) << v.dump();
    }
  }
  EXPECT_EQ(starts, 3u);
  EXPECT_EQ(results, 3u);
  EXPECT_EQ(answers, 4u);
  EXPECT_EQ(first.back()["message_type"], "end_conversation");
  const Json& summary = closing["content"]["structure_to_user"]["operation_summary"];
  EXPECT_TRUE(summary["fs_write"].get<bool>());
  EXPECT_TRUE(summary["cmd_exec"].get<bool>());

  auto rows = h.rows();
  // Eight rows come from the first turn: the request, then an assistant decision and a user
  // tool-results row for each of the three calls, then the final answer. The last two rows come
  // from the second turn.
  ASSERT_EQ(rows.size(), 10u);
  const char* roles[] = {"user", "assistant", "user", "assistant", "user", "assistant", "user", "assistant",
                         "user", "assistant"};
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].role, roles[i]) << i << ": " << rows[i].content;
  EXPECT_EQ(rows[0].content, "change hello to goodbye");
  // Row 2 holds the read_file result taken before the edit, so it still shows the old text; row 6
  // holds the cat output taken after the edit.
  EXPECT_TRUE(has(rows[2].content, "[Tool Results]") && has(rows[2].content, "hello world")) << rows[2].content;
  EXPECT_TRUE(has(rows[6].content, "goodbye world")) << rows[6].content;
  EXPECT_TRUE(has(rows[7].content, "The file now says goodbye world.")) << rows[7].content;
  EXPECT_EQ(rows[8].content, "what did you change?");

  auto requests = h.gateway.requests();
  // Four model calls for the first turn and one for the second. The last request body carries the
  // first turn's request and final answer, read back from the store.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_TRUE(has(requests[4].body, "change hello to goodbye"));
  EXPECT_TRUE(has(requests[4].body, "The file now says goodbye world."));
}

// The unparseable reply is not stored as an assistant row. The stored feedback quotes it and the
// retry's request carries that feedback, which gives three rows and two model calls.
TEST(PlanningAgent, AMalformedAnswerIsRetriedWithFeedback) {
  Harness h;
  h.gateway.enqueue(raw_answer("I will not answer in the required format today."));
  h.gateway.enqueue(answer(decision("Fixed")));
  testing::run_on_strand([](Harness& h) -> asio::awaitable<void> {
    auto system = co_await h.start("s-1");
    EXPECT_TRUE(system->send_user_request(Harness::request("hi")));
    EXPECT_TRUE(co_await eventually([&] { return h.output->count("end_conversation") == 1; }));
    co_await system->shutdown(200ms);
  }(h), 2);
  EXPECT_EQ(h.output->count("conversation"), 1u);
  EXPECT_EQ(h.output->count("error"), 0u);
  auto rows = h.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].content, "hi");
  EXPECT_TRUE(rows[1].content.starts_with("PARSE ERROR FEEDBACK:\nYour previous response could not be parsed due to: "))
      << rows[1].content;
  EXPECT_TRUE(has(rows[1].content, "YOUR FAILED RESPONSE:\nI will not answer in the required format today."));
  EXPECT_EQ(rows[2].role, "assistant");
  auto requests = h.gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(has(requests[1].body, "PARSE ERROR FEEDBACK"));
}

TEST(PlanningAgent, AnUnavailableModelIsReplacedByTheNextConfiguredModel) {
  Harness h;
  // Every request naming m1 gets a 404, whatever is queued, and the queued answer is tagged m2.
  // The harness lists m1 before m2 under the same provider.
  h.gateway.reply_for_model("m1", GatewayReply::json(404, R"({"error":{"message":"model not found: m1"}})"));
  h.gateway.enqueue(answer(decision("Answered by m2"), "m2"));
  testing::run_on_strand([](Harness& h) -> asio::awaitable<void> {
    auto system = co_await h.start("s-1");
    Json context = {{"agent_config", {{"preferred_llm_model", "m1"}}}};
    EXPECT_TRUE(system->send_user_request(Harness::request("hi", context)));
    EXPECT_TRUE(co_await eventually([&] { return h.output->count("end_conversation") == 1; }));
    co_await system->shutdown(200ms);
  }(h), 2);
  EXPECT_EQ(h.output->count("error"), 0u);
  auto requests = h.gateway.requests();
  // At least two calls: the first names the preferred m1, the last names the next model, and the
  // user sees only m2's text and no error.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(has(requests.front().body, R"("model":"m1")"));
  EXPECT_TRUE(has(requests.back().body, R"("model":"m2")"));
  for (const auto& v : h.output->taken())
    if (v["message_type"] == "conversation") {
      EXPECT_EQ(v["data"]["content"]["display_to_user"], "Answered by m2");
    }
}

// An idle agent waits on its inbox without polling: whoever stops it wakes
// that wait. A grace far longer than any test therefore only passes when
// every task ends by itself, and after a cancel only the user entity is left.
TEST(PlanningAgent, StoppingAnIdleAgentEndsItsLoopAtOnce) {
  Harness h;
  testing::run_on_strand([](Harness& h) -> asio::awaitable<void> {
    auto system = co_await h.start("s-1");
    // Gives the agent time to reach its idle wait on the inbox before the stop is timed.
    co_await pause(50ms);
    const auto start = std::chrono::steady_clock::now();
    co_await system->shutdown(std::chrono::hours(1));
    // Ending within 5 s of an hour-long grace shows the loop ended by itself and not through the
    // grace.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(system->live_tasks(), 0u);

    auto cancelled = co_await h.start("s-2");
    auto cancelling = cancelled->cancel("user_cancelled", std::nullopt, false);
    co_await std::move(cancelling);
    // Polled rather than checked once, so the tasks may finish shortly after cancel completes.
    EXPECT_TRUE(co_await eventually([&] { return cancelled->live_tasks() == 1; }));
    co_await cancelled->shutdown(std::chrono::hours(1));
    EXPECT_EQ(cancelled->live_tasks(), 0u);
  }(h), 2);
}

// A request the agent has taken up but not yet planned (here held on a busy
// conversation store) must not start a model call once the agent has been
// stopped: nothing would stop that call any more.
TEST(PlanningAgent, ARequestTakenUpBeforeACancelStartsNoModelCallAfterIt) {
  Harness h;
  h.gateway.enqueue(answer(decision("Too late")));
  bool stored = false;
  testing::run_on_strand([](Harness& h, bool& stored) -> asio::awaitable<void> {
    auto system = co_await h.start("s-1");
    {
      // A second connection holds an exclusive transaction, so the agent's first write to the
      // store blocks until this scope ends.
      SQLite::Database writer(h.database(), SQLite::OPEN_READWRITE);
      SQLite::Transaction held(writer, SQLite::TransactionBehavior::EXCLUSIVE);
      EXPECT_TRUE(system->send_user_request(Harness::request("hello")));
      co_await pause(1s);  // the agent takes the request up and waits on the store
      auto cancelling = system->cancel("connection_closed", std::nullopt, false);
      co_await std::move(cancelling);
      // The agent already counts as stopped while its taken-up request is still blocked on the
      // store.
      EXPECT_FALSE(system->is_agent_running());
    }
    // The held transaction was destroyed without a commit, which rolls it back and frees the
    // store; the agent's pending write of the request then goes through.
    auto written = eventually([&] { return !h.rows().empty(); });
    stored = co_await std::move(written);
    // Leaves room for a late model call to appear before the gateway's request count is checked.
    co_await pause(500ms);
    co_await system->shutdown(200ms);
    EXPECT_EQ(system->live_tasks(), 0u);
  }(h, stored), 2);
  // The request had been taken up (its text was stored once the store was free).
  ASSERT_TRUE(stored);
  EXPECT_EQ(h.rows()[0].content, "hello");
  // No model call was made although a reply was queued: the request was stored but never planned.
  EXPECT_EQ(h.gateway.requests().size(), 0u);
}

TEST(PlanningAgent, ARequestWhileACommandRunsStopsItAndRecordsWhatItDid) {
  Harness h;
  h.gateway.enqueue(answer(decision(
      "Waiting", {call("run_terminal_cmd", {{"command", "echo started; sleep 30"}, {"is_service_start", false}, {"timeout", 60}})})));
  std::chrono::steady_clock::duration stopped_after{};
  testing::run_on_strand([](Harness& h, std::chrono::steady_clock::duration& stopped_after) -> asio::awaitable<void> {
    auto system = co_await h.start("s-1");
    EXPECT_TRUE(system->send_user_request(Harness::request("wait a while")));
    EXPECT_TRUE(co_await eventually([&] { return h.output->count("status_update", "tool_execution_start") == 1; }));
    // Lets the command get under way before the interrupting request arrives.
    co_await pause(300ms);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(system->send_user_request(Harness::request("stop that")));
    EXPECT_TRUE(co_await eventually([&] { return h.output->count("status_update", "end_conversation") == 1; }));
    stopped_after = std::chrono::steady_clock::now() - asked;
    co_await pause(200ms);
    co_await system->shutdown(200ms);
  }(h, stopped_after), 2);
  // Far below the 30 s sleep, so the command was stopped and not waited out.
  EXPECT_LT(stopped_after, 10s);
  std::vector<std::string> updates;
  for (const auto& v : h.output->taken())
    if (v["message_type"] == "status_update") updates.push_back(testing::update_type(v));
  // Gives an update's position in arrival order; an absent update gets updates.size(), which
  // places it after every present one.
  auto at = [&](const char* u) { return std::find(updates.begin(), updates.end(), u) - updates.begin(); };
  EXPECT_LT(at("execution_interrupting"), at("execution_cancelled"));
  EXPECT_LT(at("execution_cancelled"), at("end_conversation"));
  for (const auto& v : h.output->taken())
    if (testing::update_type(v) == "execution_cancelled") {
      EXPECT_EQ(v["data"]["content"]["partial_results_available"], true);
      EXPECT_EQ(v["data"]["content"]["display_to_user"], "Task cancelled - Processing new request");
    }
  auto rows = h.rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].content, "wait a while");
  EXPECT_EQ(rows[1].role, "assistant");
  EXPECT_EQ(rows[2].message_type, "tool_execution") << rows[2].content;
  EXPECT_EQ(rows[3].content, "[System] User cancelled the current operation.");
  // The interrupted batch starts no further planning.
  EXPECT_EQ(h.gateway.requests().size(), 1u);
}

}  // namespace
}  // namespace vq_core::agent_system
