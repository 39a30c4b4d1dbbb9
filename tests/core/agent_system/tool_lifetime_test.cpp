// Tool calls never outlive what stopped them: a cancel that lands after the
// model answered but before its tool batch began leaves no call to start,
// and the end of a session ends the calls still running before its system
// is freed. Under the sanitizer build a call that outlived its system would
// resume on freed memory.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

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

Json terminal(std::string command) {
  return call("run_terminal_cmd", {{"command", std::move(command)}, {"is_service_start", false}, {"timeout", 60}});
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The model's answer is in; its decision is being recorded (held back here
// by a write lock on the chat's database, taken when the model was asked)
// when the cancel comes and completes. The batch must not start afterwards,
// nor anything run on after the session ends.
TEST(ToolLifetime, ACancelBetweenTheAnswerAndTheBatchLeavesNoCallToStart) {
  Harness h;
  const auto started = h.project() / "started";
  h.gateway.enqueue(answer(decision("Running", {terminal("touch started && sleep 1 && touch finished")})));
  std::optional<SQLite::Database> writer;
  std::mutex writer_mutex;
  h.gateway.respond_with([&](const vq_test::RecordedRequest&) -> std::optional<vq_test::GatewayReply> {
    std::lock_guard lock(writer_mutex);
    writer.emplace(h.database(), SQLite::OPEN_READWRITE);
    writer->exec("BEGIN IMMEDIATE");
    return std::nullopt;
  });
  bool cancelled_in_window = false;
  testing::run_on_strand([](Harness& h, std::optional<SQLite::Database>& writer, std::mutex& writer_mutex,
                            bool& cancelled_in_window) -> asio::awaitable<void> {
    auto system = co_await h.start("s-1");
    std::weak_ptr<AutoSystem> weak = system;
    h.output->on_value = [&, weak](const Json& value) -> asio::awaitable<void> {
      if (value.value("message_type", "") != "conversation") co_return;
      auto held = weak.lock();
      if (!held) co_return;
      // Planning has ended and the decision's write waits for the lock.
      {
        auto& state = held->planning_agent()->state();
        std::lock_guard lock(state.tasks_mutex);
        cancelled_in_window = !state.planning_task && !state.current_tool_calls;
      }
      auto result = co_await held->cancel("user_cancelled", std::nullopt, false);
      EXPECT_EQ(result.total_interrupted, 0u);
      std::lock_guard lock(writer_mutex);
      writer->exec("ROLLBACK");
      writer.reset();
    };
    EXPECT_TRUE(system->send_user_request(Harness::request("run it")));
    EXPECT_TRUE(co_await eventually([&] { return h.output->count("end_conversation") == 1; }));
    EXPECT_TRUE(co_await eventually([&] { return h.rows().size() == 2; }));  // the request and the decision
    co_await pause(300ms);
    co_await system->shutdown(200ms);
    h.output->on_value = nullptr;
  }(h, writer, writer_mutex, cancelled_in_window), 2);
  EXPECT_TRUE(cancelled_in_window);
  EXPECT_EQ(h.output->count("status_update", "tool_execution_start"), 0u);
  EXPECT_EQ(h.output->count("status_update", "execution_cancelled"), 1u);
  EXPECT_FALSE(std::filesystem::exists(started)) << "a tool call started after its turn was cancelled";
}

// Ending a session while a call's process runs: the end aborts the call and
// returns only once its process is gone; the freed system is never touched.
TEST(ToolLifetime, EndingTheSessionEndsTheRunningCallsFirst) {
  Harness h;
  h.gateway.enqueue(answer(decision("Running", {terminal("echo $$ > pid && sleep 2 && touch finished")})));
  pid_t shell = 0;
  bool alive_after_shutdown = true;
  testing::run_on_strand([](Harness& h, pid_t& shell, bool& alive_after) -> asio::awaitable<void> {
    auto system = co_await h.start("s-1");
    EXPECT_TRUE(system->send_user_request(Harness::request("run it")));
    const auto pid_file = h.project() / "pid";
    EXPECT_TRUE(co_await eventually([&] {
      std::ifstream in(pid_file);
      return static_cast<bool>(in >> shell);
    }));
    EXPECT_TRUE(shell > 0 && alive(shell));
    co_await system->shutdown(200ms);
    alive_after = shell > 0 && alive(shell);
    system.reset();
    co_await pause(2500ms);  // past the call's own end, had it gone on
  }(h, shell, alive_after_shutdown), 2);
  EXPECT_FALSE(alive_after_shutdown) << "the session's end left the call's process running";
  EXPECT_FALSE(std::filesystem::exists(h.project() / "finished"));
}

}  // namespace
}  // namespace vq_core::agent_system
