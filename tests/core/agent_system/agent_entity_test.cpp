/*
 * Tests cancelling an agent entity while a real external process runs as its tool, and checks an
 * idle agent's busy state and its suppressed sends. cancel_a_running_batch builds a message queue,
 * conversation memory and tool executor. It marks the agent running with a listed tool batch,
 * spawns the sleeping tool, cancels through a cloned handle, then cancels again. It gathers
 * results, timing, user-bound messages and history into an Outcome for the test to check. The
 * queue is closed before the user's subscription is drained, and the task group is shut down last
 * so that live() can show nothing was left behind.
 */
#include "core/agent_system/agent_entity.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "infra/log/capture.h"
#include "infra/process/run.h"
#include "support/process_gone.h"
#include "support/run_async.h"
#include "core/agent_system/runtime_support.h"
#include "support/temp_dir.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::sleep_for;
using testing::take_waiting;
using conversation::ToolCall;
using vq_infra::log::Level;
using vq_infra::log::LogCapture;

// Runs a real `sleep` that records its process id first.
class SleepTool : public tools::Tool {
 public:
  explicit SleepTool(std::filesystem::path pid_file) : pid_file_(std::move(pid_file)) {}
  std::string name() const override { return "sleep_tool"; }
  std::string description() const override { return "sleeps"; }
  Json parameters() const override { return Json::object(); }
  asio::awaitable<tools::ToolOutcome> execute(Json, tools::CancelFlag) const override {
    // The shell writes its own process id to pid_file_, then exec replaces it with sleep, so the
    // recorded id is the sleeping process itself; the test later checks that this process is gone.
    std::vector<std::string> argv{"sh", "-c", "echo $$ > '" + pid_file_.string() + "'; exec sleep 30"};
    auto ran = co_await vq_infra::process::run(std::move(argv));
    // A run that does not finish normally, as when cancellation kills the process, becomes a
    // ToolError here; the test expects the interrupted call's partial result to carry exactly this
    // failure.
    if (!ran) co_return std::unexpected(tools::ToolError{"sleep ended early"});
    co_return tools::ToolResult::make_success("", Json("slept"));
  }

 private:
  std::filesystem::path pid_file_;
};

// Returns 0 while the file is missing or still empty, because the failed read leaves pid at 0; the
// polling loop treats 0 as "not written yet".
pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Gathers everything the cancel scenario produced, so the checks can run after the strand has
// finished.
struct Outcome {
  CancellationResult result;
  CancellationResult second;
  std::chrono::steady_clock::duration elapsed{};
  std::vector<AgentMessage> to_user;
  std::vector<Json> history;
  pid_t pid = 0;
  // running_after starts true and live_after starts at 99 so that a step that never ran makes the
  // checks fail instead of passing on a default.
  bool running_after = true;
  std::size_t live_after = 99;
};

asio::awaitable<Outcome> cancel_a_running_batch(std::filesystem::path pid_file) {
  auto ex = co_await asio::this_coro::executor;
  auto group = vq_infra::async::TaskGroup::create("agent");
  auto queue = MessageQueue::create(ex, group);
  // The user subscription is taken before the queue starts, so messages the cancel sends to "user"
  // wait there until take_waiting collects them.
  auto user = queue->subscribe("user");
  queue->start();
  tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<SleepTool>(pid_file));
  AgentEntityParts parts;
  parts.config.chat_id = "chat-1";
  parts.queue = queue;
  parts.memory = std::make_shared<conversation::ConversationMemory>("chat-1", 50, nullptr);
  parts.executor = std::make_shared<tools::ToolExecutor>(registry);
  AgentEntity agent(std::move(parts));
  // The running flag is set by hand so the first cancel sees a running agent; the second cancel
  // then finds it false and logs the "not running" warning.
  agent.state().is_running.store(true);
  {
    // current_tool_calls is guarded by tasks_mutex, which cancel also reads.
    std::lock_guard lock(agent.state().tasks_mutex);
    // Listed in another order than the results come back in.
    agent.state().current_tool_calls = std::vector<ToolCall>{
        ToolCall{.tool_name = "read_file", .call_id = "call_a"}, ToolCall{.tool_name = "sleep_tool", .call_id = "call_b"}};
  }
  // The executor entry, the heartbeat and the listed call all use the id call_b, and the interrupt
  // message is expected to report sleep_tool for that id.
  agent.executor()->spawn(ex, "call_b", "sleep_tool", Json::object());
  agent.start_tool_heartbeats({{"sleep_tool", "call_b"}}, utc_now());
  // A planning task that never finishes keeps the agent busy, so check_active_work is true and
  // cancel has a planning task to stop.
  agent.start_planning_task(idle_forever());
  EXPECT_TRUE(agent.check_active_work());

  Outcome out;
  // Polls up to 200 times at 10 ms (about 2 s) until the shell has written its pid, so the cancel
  // starts only once the process is really running.
  for (int i = 0; i < 200 && (out.pid = read_pid(pid_file)) == 0; ++i) co_await sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  // Cancelling through a cloned handle while the checks read the original agent shows that both
  // share the same state.
  AgentEntity handle = agent.clone_handle();
  // The cancel id cancel-7 is expected to come back only in the tool-interrupted message to the
  // user.
  out.result = co_await handle.cancel("user_cancel", "cancel-7", true);
  out.elapsed = std::chrono::steady_clock::now() - start;
  // A second cancel on the already stopped agent interrupts nothing but still reports its own
  // reason.
  out.second = co_await agent.cancel("again", std::nullopt, false);
  out.running_after = agent.state().is_running.load();

  queue->close();
  out.to_user = take_waiting(user);
  // Shutdown is bounded at 200 ms; live() then counts tasks still alive, and the test expects 0.
  co_await group->shutdown(200ms);
  out.live_after = group->live();
  out.history = co_await agent.memory()->get_messages(0);
  co_return out;
}

TEST(PlanningAgentCancel, StopsARealToolBatchRecordsItAndTellsTheUser) {
  LogCapture capture;
  vq_test::TempDir dir;
  auto out = testing::run_on_strand(cancel_a_running_batch(dir.path() / "pid"), 2);

  ASSERT_GT(out.pid, 0);
  EXPECT_TRUE(vq_test::eventually_gone(out.pid));
  // Three seconds' grace for the tool, then it is forced to stop.
  EXPECT_GE(out.elapsed, 3s);
  // The upper bound leaves 2 s beyond the grace period, so a cancel that waited for the full 30 s
  // sleep would fail here.
  EXPECT_LT(out.elapsed, 5s);
  EXPECT_FALSE(out.running_after);
  EXPECT_EQ(out.live_after, 0u);

  EXPECT_EQ(out.result.interrupted_tools, std::vector<std::string>{"call_b"});
  EXPECT_EQ(out.result.total_interrupted, 1u);
  EXPECT_TRUE(out.result.partial_results_available);
  // The forced stop ends the process; the call records that as its failure.
  EXPECT_FALSE(out.result.partial_results[0].success);
  EXPECT_TRUE(out.result.partial_results[0].error);
  EXPECT_EQ(out.result.reason, "user_cancel");
  EXPECT_EQ(out.second.total_interrupted, 0u);
  EXPECT_EQ(out.second.reason, "again");

  std::vector<std::string> updates;
  // Collects each user message's update_type in arrival order; the assertion below fixes that
  // order.
  for (const auto& m : out.to_user) updates.push_back(m.data["context_info"]["update_type"].get<std::string>());
  ASSERT_EQ(updates, (std::vector<std::string>{"execution_interrupting", "tool_execution_interrupted",
                                               "execution_cancelled", "cancellation_complete"}));
  const Json& interrupted = out.to_user[1].data;
  EXPECT_EQ(interrupted["context_info"]["cancel_id"], "cancel-7");
  EXPECT_EQ(interrupted["content"]["call_id"], "call_b");
  EXPECT_EQ(interrupted["content"]["tool"], "sleep_tool");  // matched by id, not by position
  EXPECT_TRUE(interrupted["content"]["display_to_user"].get<std::string>().starts_with("[sleep_tool] Interrupted ("));
  // Only the tool-interrupted message carries the cancel id; the general cancelled message has
  // none.
  EXPECT_FALSE(out.to_user[2].data["context_info"].contains("cancel_id"));
  EXPECT_EQ(out.to_user[2].data["content"]["display_to_user"], "Task cancelled");
  EXPECT_EQ(out.to_user[3].message_type, "end_conversation");
  EXPECT_EQ(out.to_user[3].data["content"]["interrupted_tools"], Json::array({"call_b"}));

  ASSERT_FALSE(out.history.empty());
  // The last history entry is a system note that includes the cancel reason.
  EXPECT_EQ(out.history.back()["content"], "[System] User cancelled the current operation. (reason: user_cancel)");

  auto warnings = capture.messages(Level::Warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Force aborted tool call_b"), warnings.end());
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "AgentEntity not running, cancel already completed"),
            warnings.end());
}

TEST(PlanningAgent, SuppressedSendsAreDroppedAndAnIdleAgentIsNotBusy) {
  testing::run_on_strand([]() -> asio::awaitable<void> {
    auto group = vq_infra::async::TaskGroup::create("agent");
    AgentEntityParts parts;
    parts.queue = MessageQueue::create(co_await asio::this_coro::executor, group);
    AgentEntity agent(std::move(parts));
    // A fresh agent with no tool batch and no planning task reports no active work.
    EXPECT_FALSE(agent.check_active_work());
    EXPECT_EQ(agent.compactor().chat_id(), "");
    {
      std::lock_guard lock(agent.state().tasks_mutex);
      // An empty vector is assigned rather than left unset, and this alone makes the agent count
      // as busy.
      agent.state().current_tool_calls = std::vector<ToolCall>{};
    }
    EXPECT_TRUE(agent.clone_handle().check_active_work());  // an empty list is still a batch
    agent.state().suppress_messages.store(true);
    // With suppress_messages set, send_to still returns true, which shows that a suppressed send
    // is dropped without reporting an error.
    EXPECT_TRUE(agent.send_to("user", "status_update", Json::object()));
    co_await group->shutdown(100ms);
  }());
}

}  // namespace
}  // namespace vq_core::agent_system
