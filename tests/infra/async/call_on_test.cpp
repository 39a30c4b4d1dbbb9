/*
 * Checks call_on, which runs an awaitable on a chosen executor and resumes the awaiting coroutine
 * on its own executor, carrying back the result or the exception. Four threads run one io_context,
 * so moving between strands really changes threads. The second test cancels callers over and over
 * near the moment their calls end. It then checks that a long call is stopped by its caller's
 * cancel and that the task group drains.
 */
#include "infra/async/call_on.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "infra/async/task_group.h"
#include "support/run_async.h"

namespace vq_infra::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A cancellable pause: when cancelled, the timer wait throws a system_error, which the cancel test
// counts.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Several threads run one context, as in the server.
struct Threads {
  asio::io_context io{4};
  // The guard keeps run() from returning while no handler is queued. The destructor body resets it
  // first; then runners, the last member, is destroyed before io, so its jthreads join threads
  // that can now return.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::jthread> runners;
  Threads() {
    for (int i = 0; i < 4; ++i) runners.emplace_back([this] { io.run(); });
  }
  ~Threads() { guard.reset(); }
};

TEST(CallOn, RunsOnTheTargetAndResumesTheCallerOnItsOwnExecutor) {
  Threads threads;
  auto target = asio::make_strand(threads.io);
  auto caller = asio::make_strand(threads.io);
  using Strand = asio::strand<asio::io_context::executor_type>;
  // Two strands on one context. running_in_this_thread tells them apart even when one OS thread
  // serves both, so each check shows which strand a step is on.
  auto outcome = vq_test::run_async([](Strand caller, Strand target) -> asio::awaitable<std::vector<bool>> {
    // The outer call_on puts the body itself on the caller strand, giving the later checks a known
    // strand to come back to.
    co_return co_await call_on(caller, [](Strand caller, Strand target) -> asio::awaitable<std::vector<bool>> {
      std::vector<bool> seen;
      auto value = co_await call_on(target, [](Strand target) -> asio::awaitable<int> {
        EXPECT_TRUE(target.running_in_this_thread());
        co_await sleep_for(1ms);
        co_return 42;
      }(target));
      seen.push_back(value == 42);
      seen.push_back(caller.running_in_this_thread());
      try {
        // The coroutine throws before it ever suspends, and the exception must still come out of
        // call_on on the caller's side.
        co_await call_on(target, []() -> asio::awaitable<void> {
          throw std::runtime_error("failed there");
          co_return;
        }());
        seen.push_back(false);
      } catch (const std::runtime_error& e) {
        seen.push_back(std::string(e.what()) == "failed there");
      }
      // The same check is repeated after the exception, so both the value path and the throw path
      // are shown returning to the caller strand.
      seen.push_back(caller.running_in_this_thread());
      co_return seen;
    }(caller, target));
  }(caller, target));
  EXPECT_EQ(outcome, (std::vector<bool>{true, true, true, true}));
}

// Callers cancelled at about the moment their calls end: the cancel must
// reach a call that is still running and must never touch one that is gone.
TEST(CallOn, CancellingTheCallerStopsTheCallAndRacesItsEndSafely) {
  Threads threads;
  auto group = TaskGroup::create("test");
  std::atomic<int> stopped_inside{0};
  auto caller = [](asio::any_io_executor target, std::chrono::microseconds d,
                   std::atomic<int>& stopped) -> asio::awaitable<void> {
    co_await call_on(target, [](std::chrono::microseconds d, std::atomic<int>& stopped) -> asio::awaitable<void> {
      try {
        co_await sleep_for(d);
      } catch (const boost::system::system_error&) {
        ++stopped;
        throw;
      }
    }(d, stopped));
  };
  // Call lengths of 0 to 199 µs and cancel delays of 0 to 149 µs, stepped by 7, make cancels land
  // before, during and after the calls end. For example, round 30 sleeps 30 µs and cancels after
  // 60 µs.
  for (int round = 0; round < 2000; ++round) {
    auto target = asio::make_strand(threads.io);
    const auto d = std::chrono::microseconds(round % 200);
    // Each round's call goes to a fresh target strand, while the caller is spawned on a strand of
    // its own.
    auto handle = group->spawn(asio::make_strand(threads.io), caller(target, d, stopped_inside));
    std::this_thread::sleep_for(std::chrono::microseconds((round * 7) % 150));
    handle.cancel();
  }
  // A long call is stopped by its caller's cancel.
  auto long_call = group->spawn(asio::make_strand(threads.io),
                                caller(asio::make_strand(threads.io), std::chrono::hours(1), stopped_inside));
  // Read before the long call is cancelled, so the later comparison shows at least one stop
  // counted after this point, which the hour-long call supplies.
  const int before = stopped_inside.load();
  std::this_thread::sleep_for(20ms);
  long_call.cancel();
  // wait_idle returning true means every caller spawned in the group, short and long, ended within
  // 30 s.
  auto idle = vq_test::run_async([](std::shared_ptr<TaskGroup> g) -> asio::awaitable<bool> {
    co_return co_await g->wait_idle(30s);
  }(group));
  EXPECT_TRUE(idle);
  EXPECT_GT(stopped_inside.load(), before);
}

}  // namespace
}  // namespace vq_infra::async
