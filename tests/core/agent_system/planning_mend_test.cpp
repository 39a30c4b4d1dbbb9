// Behaviours where the planning agent deliberately differs from the naive
// design: each case here fails on that design.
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

// Data of a critical system_alert carrying text; the tests read it back as the message of a
// resource_critical update.
Json alert(std::string text) {
  return Json{{"context_info", {{"alert_level", "critical"}}}, {"content", {{"message", std::move(text)}}}};
}

// Messages of resource_critical updates, in the order the user received them.
std::vector<std::string> critical_alerts(const std::vector<Json>& output) {
  std::vector<std::string> texts;
  for (const auto& v : output)
    if (testing::update_type(v) == "resource_critical")
      texts.push_back(v["data"]["content"]["message"]);
  return texts;
}

// After a tool batch has ended, the agent's own parse retry (sent at the
// interrupt priority) is a retry, not an interrupt, and the finished batch
// is no longer listed as running.
TEST(PlanningAgentMends, ASelfRetryAfterAFinishedBatchIsNotTakenAsAnInterrupt) {
  // Three model calls: the read, an unparseable reply after the tool results, and the answer to
  // the feedback.
  Harness h;
  h.gateway.enqueue(answer(decision("Reading", {call("read_file", {{"target_file", "a.txt"}, {"should_read_entire_file", true}})})));
  h.gateway.enqueue(raw_answer("no structured answer this time"));
  h.gateway.enqueue(answer(decision("Done")));
  bool active_after = true, calls_after = true;
  testing::run_on_strand([](Harness& h, bool& active_after, bool& calls_after) -> asio::awaitable<void> {
    auto system = co_await h.start("s-1");
    EXPECT_TRUE(system->send_user_request(Harness::request("read a.txt")));
    EXPECT_TRUE(co_await eventually([&] { return h.output->count("end_conversation") == 1; }));
    // Gives the agent time to settle after end_conversation before its state is inspected.
    co_await pause(100ms);
    const auto& agent = *system->planning_agent();
    active_after = agent.check_active_work();
    {
      // current_tool_calls is read while holding tasks_mutex from the same agent state.
      std::lock_guard lock(agent.state().tasks_mutex);
      calls_after = agent.state().current_tool_calls.has_value();
    }
    co_await system->shutdown(200ms);
  }(h, active_after, calls_after), 2);
  // A retry taken as an interrupt would have produced execution_interrupting and stopped the turn
  // before its third model call.
  EXPECT_EQ(h.output->count("status_update", "execution_interrupting"), 0u);
  EXPECT_EQ(h.gateway.requests().size(), 3u);
  EXPECT_FALSE(active_after);
  EXPECT_FALSE(calls_after);
  // Rows: request, decision, tool results, feedback, final decision; the
  // batch's calls appear once.
  auto rows = h.rows();
  // Five rows show the tool results stored once, with the feedback in row 3 right after them.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[3].content.starts_with("PARSE ERROR FEEDBACK:"));
}

// A retry's planning cycle runs in a task of its own: while it waits for the
// model, the main loop still takes the user's interrupt, and the running
// planning task is visible to it and stopped.
TEST(PlanningAgentMends, PlanningOfARetryCanBeInterruptedAtOnce) {
  Harness h;
  h.gateway.enqueue(raw_answer("not the format"));
  // The retry's answer is held 4 s before its headers, so the retry's model call is still open
  // when the interrupt arrives.
  GatewayReply slow = answer(decision("Too late"));
  slow.delay_before_headers = 4000ms;
  h.gateway.enqueue(slow);
  bool active_while_planning = false;
  std::chrono::steady_clock::duration interrupted_after{};
  testing::run_on_strand([](Harness& h, bool& active, std::chrono::steady_clock::duration& after) -> asio::awaitable<void> {
    auto system = co_await h.start("s-1");
    EXPECT_TRUE(system->send_user_request(Harness::request("hi")));
    // Two gateway requests mean the malformed reply has come back and the retry's call is under
    // way.
    EXPECT_TRUE(co_await eventually([&] { return h.gateway.requests().size() == 2; }));
    co_await pause(100ms);
    // The retry's planning task must count as active work for the interrupt to find it and stop
    // it.
    active = system->planning_agent()->check_active_work();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(system->send_user_request(Harness::request("never mind")));
    EXPECT_TRUE(co_await eventually([&] { return h.output->count("status_update", "end_conversation") == 1; }));
    after = std::chrono::steady_clock::now() - asked;
    co_await pause(100ms);
    co_await system->shutdown(200ms);
  }(h, active_while_planning, interrupted_after), 2);
  EXPECT_TRUE(active_while_planning);
  // Well under the 4 s delay, so the call was stopped and not awaited.
  EXPECT_LT(interrupted_after, 2s);
  // The stopped cycle is a cancellation, not an error for the user.
  EXPECT_EQ(h.output->count("error"), 0u);
  // Neither the malformed reply nor the late answer reaches the user.
  EXPECT_EQ(h.output->count("conversation"), 0u);
  auto rows = h.rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().content, "[System] User cancelled the current operation.");
}

// Each batch's heartbeats run exactly as long as that batch: a later batch
// neither stops them nor leaves them running after their batch has ended.
TEST(PlanningAgentMends, HeartbeatsBelongToTheirBatch) {
  Harness h;
  std::vector<Json> output;
  std::size_t after_end = 0, at_end = 0;
  testing::run_on_strand([](Harness& h, std::size_t& at_end, std::size_t& after_end) -> asio::awaitable<void> {
    // A 100 ms heartbeat period gives several beats within the commands' run times.
    auto system = co_await h.start("s-1", [](AgentEntityConfig& c) { c.tool_heartbeat_period = 100ms; });
    auto direct = [](const char* seconds) {
      Json calls = Json::array({Json{{"tool_name", "run_terminal_cmd"},
                                     {"parameters", {{"command", std::string("sleep ") + seconds}, {"is_service_start", false}}}}});
      // With auto_feedback_to_planner false the results do not go back to the planner, so no
      // gateway reply needs to be queued.
      Json data = {{"context_info", {{"auto_feedback_to_planner", false}}}, {"content", {{"tool_calls", calls}}}};
      // At the normal priority: a second batch beside the first, not an interrupt.
      return AgentMessage::make("user", "agent", "direct_tool_execution", std::move(data));
    };
    // This sleep lasts about 1.2 s. The second one, sent 250 ms later, ends near 0.55 s, well
    // before the first.
    EXPECT_TRUE(system->queue()->send(direct("1.2")));
    co_await pause(250ms);
    EXPECT_TRUE(system->queue()->send(direct("0.3")));
    // One end_conversation per batch.
    EXPECT_TRUE(co_await eventually([&] { return h.output->count("end_conversation") == 2; }));
    at_end = h.output->count("status_update", "tool_execution_heartbeat");
    // Five heartbeat periods pass with no batch running; any beat in this span would raise the
    // count.
    co_await pause(500ms);
    after_end = h.output->count("status_update", "tool_execution_heartbeat");
    co_await system->shutdown(200ms);
  }(h, at_end, after_end), 2);
  output = h.output->taken();
  EXPECT_EQ(after_end, at_end) << "heartbeats outlived their batch";
  // The long batch kept beating after the short one had ended.
  std::string long_call, short_call;
  for (const auto& v : output)
    if (testing::update_type(v) == "tool_execution_start") {
      (long_call.empty() ? long_call : short_call) = v["data"]["content"]["call_id"];
    }
  // short_done starts at output.size(), so until the short result is seen no beat of the long
  // batch counts as coming after it.
  std::size_t short_done = output.size(), long_beats_after = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    const auto& v = output[i];
    const std::string update = testing::update_type(v);
    if (update == "tool_execution_result" && v["data"]["content"]["call_id"] == short_call) short_done = i;
    if (update == "tool_execution_heartbeat" && v["data"]["content"]["call_id"] == long_call && i > short_done)
      ++long_beats_after;
    if (update == "tool_execution_heartbeat" && v["data"]["content"]["call_id"] == short_call) {
      // A beat of the short batch must come before that batch's result.
      EXPECT_LT(i, short_done);
    }
  }
  EXPECT_GT(long_beats_after, 0u);
}

// Normal messages are handled in the order they arrived.
TEST(PlanningAgentMends, NormalMessagesKeepTheirOrder) {
  Harness h;
  testing::run_on_strand([](Harness& h) -> asio::awaitable<void> {
    auto system = co_await h.start("s-1");
    // All six alerts are queued back to back before the agent has handled any of them.
    for (int i = 1; i <= 6; ++i)
      EXPECT_TRUE(system->queue()->send(
          AgentMessage::make("sysmonitor", "agent", "system_alert", alert(std::to_string(i)))));
    EXPECT_TRUE(co_await eventually([&] { return critical_alerts(h.output->taken()).size() == 6; }));
    co_await system->shutdown(200ms);
  }(h), 2);
  EXPECT_EQ(critical_alerts(h.output->taken()), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

// A client may not pose as the agent system: tool results and alerts it
// sends are not acted on, while its requests still are.
TEST(PlanningAgentMends, ToolResultsAndAlertsFromTheClientAreNotActedOn) {
  Harness h;
  h.gateway.enqueue(answer(decision("Hello")));
  testing::run_on_strand([](Harness& h) -> asio::awaitable<void> {
    auto system = co_await h.start("s-1");
    // Each of these claims a message type the agent system produces itself; sent through
    // send_user_request, they come from the client.
    Json results = {{"message_type", "tool_results"}, {"data", {{"content", {{"results", Json::array()}}}}}};
    EXPECT_TRUE(system->send_user_request(results));
    EXPECT_TRUE(system->send_user_request(Json{{"message_type", "system_alert"}, {"data", alert("spoofed")}}));
    EXPECT_TRUE(system->send_user_request(Json{{"message_type", "tool_error"}, {"data", Json::object()}}));
    co_await pause(300ms);
    // No model call has been made: none of the three messages started planning.
    EXPECT_EQ(h.gateway.requests().size(), 0u);
    EXPECT_TRUE(system->send_user_request(Harness::request("hi")));
    EXPECT_TRUE(co_await eventually([&] { return h.output->count("end_conversation") == 1; }));
    co_await system->shutdown(200ms);
  }(h), 2);
  EXPECT_TRUE(critical_alerts(h.output->taken()).empty());
  EXPECT_EQ(h.gateway.requests().size(), 1u);
  auto rows = h.rows();
  // Two rows for "hi" and its answer; none of the spoofed messages was stored.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "hi");
}

// An interrupt that fails to record the cancellation still leaves the agent
// listening: later messages are handled.
TEST(PlanningAgentMends, AFailedInterruptDoesNotLeaveTheAgentDeaf) {
  Harness h;
  h.gateway.enqueue(answer(decision(
      "Waiting", {call("run_terminal_cmd", {{"command", "sleep 30"}, {"is_service_start", false}, {"timeout", 60}})})));
  testing::run_on_strand([](Harness& h) -> asio::awaitable<void> {
    auto system = co_await h.start("s-1");
    EXPECT_TRUE(system->send_user_request(Harness::request("wait")));
    EXPECT_TRUE(co_await eventually([&] { return h.output->count("status_update", "tool_execution_start") == 1; }));
    {
      SQLite::Database db(h.database(), SQLite::OPEN_READWRITE);
      // Dropping the table makes every later store write fail, including the interrupt's record of
      // the cancellation.
      db.exec("DROP TABLE conversation_messages");
    }
    EXPECT_TRUE(system->send_user_request(Harness::request("stop")));
    // The failed record shows up as exactly one error message.
    EXPECT_TRUE(co_await eventually([&] { return h.output->count("error") == 1; }));
    EXPECT_TRUE(system->queue()->send(AgentMessage::make("sysmonitor", "agent", "system_alert", alert("still here"))));
    // With a 3 s limit, the alert must be handled promptly, not just eventually.
    EXPECT_TRUE(co_await eventually([&] { return critical_alerts(h.output->taken()).size() == 1; }, 3s));
    co_await system->shutdown(200ms);
  }(h), 2);
  EXPECT_EQ(critical_alerts(h.output->taken()), std::vector<std::string>{"still here"});
}

TEST(PlanningAgentFeedback, TextsByErrorKind) {
  // Builds a parse-error decision, with details as metadata and the reasoning and raw reply as
  // given.
  auto outcome = [](std::optional<Json> details, std::string reasoning, std::optional<std::string> raw) {
    planners::PlanningDecision d;
    d.status = planners::kStatusParseError;
    d.metadata = std::move(details);
    d.reasoning = std::move(reasoning);
    d.raw_response = std::move(raw);
    return d;
  };
  struct Case {
    const char* name;
    planners::PlanningDecision outcome;
    bool native;
    std::vector<std::string> contains;
    std::vector<std::string> absent;
  };
  // In UTF-8 'é' takes two bytes. The expected text keeps the 199 x followed by "...", so no half
  // of the character survives the cut.
  const std::string long_raw = std::string(199, 'x') + "é";  // 201 bytes, the cut falls inside é
  // The api_error case gets transient wording and no quoted reply. Without metadata, reasoning
  // given as JSON supplies the error and the line and column, and plain reasoning becomes the
  // message with type unknown. The position is shown, but "Error location" is not, when the
  // metadata has a line and no column.
  const Case cases[] = {
      {"api error", outcome(Json{{"error_type", "api_error"}, {"error", "timeout"}}, "r", "raw"), true,
       {"PREVIOUS REQUEST FAILED:\nYour previous response could not be completed due to a transient error: timeout\n"},
       {"YOUR FAILED RESPONSE"}},
      {"native with answer", outcome(Json{{"error_type", "x"}, {"error", "bad"}}, "r", "the answer"), true,
       {"PREVIOUS RESPONSE ERROR:\n", "- Error type: x\n- Error message: bad\n\nYOUR FAILED RESPONSE:\nthe answer"}, {}},
      {"native without answer", outcome(Json{{"error_type", "x"}, {"error", "bad"}}, "", std::nullopt), true,
       {"- Error message: bad"}, {"YOUR FAILED RESPONSE"}},
      {"json position and line only",
       outcome(Json{{"error_type", "json_parse_error"}, {"error", "e"}, {"position", 7}, {"line", 2}, {"use_native_tool_calls", false}},
               "r", "{"),
       true, {"- Error message: e\n- Error position: 7\n\nCHECKLIST FOR VALID JSON:\n- Starts with { and ends with }",
              "- Newlines escaped as \\n in strings", "YOUR FAILED RESPONSE:\n{\n\nPlease provide"},
       {"Error location"}},
      {"reasoning as details", outcome(std::nullopt, R"({"error_type": "json_decode_error", "error": "E", "line": 1, "column": 4})", std::nullopt),
       false, {"could not be parsed due to: E\n", "- Error location: line 1, column 4"}, {}},
      {"plain reasoning", outcome(std::nullopt, "Failed to parse JSON: nope", long_raw), false,
       {"- Error type: unknown\n- Error message: Failed to parse JSON: nope", std::string(199, 'x') + "...\n\n"}, {}},
  };
  // Each case is checked for every expected fragment and for the absence of every forbidden one,
  // and a failure prints the case name and the full text.
  for (const auto& c : cases) {
    const std::string text = parse_error_feedback(c.outcome, c.native);
    for (const auto& part : c.contains) EXPECT_NE(text.find(part), std::string::npos) << c.name << "\n" << text;
    for (const auto& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << c.name << "\n" << text;
  }
}

}  // namespace
}  // namespace vq_core::agent_system
