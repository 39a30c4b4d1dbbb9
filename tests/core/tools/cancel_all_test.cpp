/*
 * Checks ToolExecutor::cancel_all with and without a running call, reading its results and the log
 * lines caught by LogCapture. cancel_while builds a fresh registry and executor for each test and
 * may start the 200 ms BriefTool. It then cancels and checks that no execution stays active and
 * that the cancel flag is back to false.
 */
#include "core/tools/executor.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "infra/log/capture.h"
#include "support/run_async.h"

namespace vq_core::tools {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vq_infra::log::Level;
using vq_infra::log::LogCapture;

// Finishes by itself after a moment.
class BriefTool : public Tool {
 public:
  std::string name() const override { return "brief"; }
  std::string description() const override { return "brief"; }
  Json parameters() const override { return Json::object(); }
  // Sleeps 200 ms on the coroutine's executor, then succeeds. The cancel flag is ignored, so only
  // the timer ends it.
  asio::awaitable<ToolOutcome> execute(Json, CancelFlag) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return ToolResult::make_success("", Json("done"));
  }
};

asio::awaitable<std::vector<ToolResult>> cancel_while(bool start_one) {
  ToolRegistry registry;
  registry.register_tool(std::make_shared<BriefTool>());
  ToolExecutor executor(registry);
  if (start_one) {
    executor.spawn(co_await asio::this_coro::executor, "call_1", "brief", Json::object());
    // The 20 ms wait lets the spawned call start. It still has about 180 ms to run when cancel_all
    // begins.
    asio::steady_timer started(co_await asio::this_coro::executor, 20ms);  // the tool is running
    co_await started.async_wait(asio::use_awaitable);
  }
  auto results = co_await executor.cancel_all();
  EXPECT_TRUE(executor.active_executions().empty());
  // cancel_all leaves the shared flag cleared, so the executor can run later calls.
  EXPECT_FALSE(executor.cancel_flag()->load());
  co_return results;
}

TEST(ToolExecutorCancelAll, WithNothingRunningGivesNothing) {
  LogCapture capture;
  auto results = vq_test::run_async(cancel_while(false));
  EXPECT_TRUE(results.empty());
  auto info = capture.messages(Level::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Waiting for 0 tasks to complete gracefully..."), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "All tasks completed gracefully"), info.end());
}

// The success result for call_1 shows that cancel_all waited out the call's remaining ~180 ms and
// did not drop it.
TEST(ToolExecutorCancelAll, AToolThatEndsWithinTheGraceKeepsItsResult) {
  LogCapture capture;
  auto results = vq_test::run_async(cancel_while(true));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].success);
  EXPECT_EQ(results[0].call_id, "call_1");
  EXPECT_TRUE(capture.messages(Level::Warn).empty());
  auto info = capture.messages(Level::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Active execution IDs: [\"call_1\"]"), info.end());
}

}  // namespace
}  // namespace vq_core::tools
