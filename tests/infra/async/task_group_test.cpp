#include "infra/async/task_group.h"
#include "infra/async/notifier.h"
#include "infra/async/unbounded_channel.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/run_async.h"

namespace vq_infra::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A task that opts into total cancellation and stops when asked.
asio::awaitable<void> polite_sleeper() {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  co_await sleep_for(1h);
}

// A task that accepts only terminal cancellation (the coroutine default).
asio::awaitable<void> stubborn_sleeper() { co_await sleep_for(1h); }

TEST(TaskGroup, ShutdownEndsEveryTaskAndCountsThemGone) {
  auto group = TaskGroup::create("test");
  auto elapsed = vq_test::run_async(
      [](std::shared_ptr<TaskGroup> group) -> asio::awaitable<std::chrono::steady_clock::duration> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 3; ++i) group->spawn(ex, polite_sleeper());
        for (int i = 0; i < 2; ++i) group->spawn(ex, stubborn_sleeper());
        co_await sleep_for(10ms);
        EXPECT_EQ(group->live(), 5u);
        const auto start = std::chrono::steady_clock::now();
        co_await group->shutdown(200ms);
        co_return std::chrono::steady_clock::now() - start;
      }(group),
      4);
  EXPECT_EQ(group->live(), 0u);
  EXPECT_EQ(group->started(), 5u);
  // The stubborn ones needed the grace period and then the terminal stage.
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 2s);
}

// On a context of several threads and on one made for a single thread (a
// connection loop's, whose tasks get no strand of their own).
TEST(TaskGroup, HandleCancelsFromAnotherThreadAndJoinWaitsForTheEnd) {
  for (const int hint : {BOOST_ASIO_CONCURRENCY_HINT_DEFAULT, 1}) {
    SCOPED_TRACE(hint);
    asio::io_context io(hint);
    auto group = TaskGroup::create("test");
    auto handle = group->spawn(io.get_executor(), stubborn_sleeper());
    std::jthread runner([&io] { io.run(); });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(handle.is_finished());
    handle.cancel();  // from this thread, while the task runs on the runner's
    auto joined = vq_test::run_async([](TaskHandle h) -> asio::awaitable<bool> {
      co_await h.join();
      co_return h.is_finished();
    }(handle));
    EXPECT_TRUE(joined);
    EXPECT_EQ(group->live(), 0u);
  }
}

// Tasks started on a context that several threads run, cancelled from other
// threads while they wait, wake and end: a cancellation must never reach a
// task's waits from a thread other than the one running it.
TEST(TaskGroup, CancelsTasksOnAContextRunByManyThreads) {
  asio::io_context io(4);
  auto guard = asio::make_work_guard(io);
  std::vector<std::jthread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&io] { io.run(); });
  auto group = TaskGroup::create("test");
  auto ticker = std::make_shared<Notifier>();
  std::atomic<bool> ticking{true};
  std::jthread tick([&] {
    while (ticking.load()) {
      ticker->notify_all();
      std::this_thread::yield();
    }
  });
  auto waiter = [](std::shared_ptr<Notifier> ticker) -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) co_await ticker->wait_change(ticker->generation(), 2ms);
  };
  for (int round = 0; round < 100; ++round) {
    std::vector<TaskHandle> handles;
    for (int i = 0; i < 8; ++i) handles.push_back(group->spawn(io.get_executor(), waiter(ticker)));
    for (std::size_t i = 0; i < handles.size(); ++i) {
      if (i % 2 == 0) handles[i].cancel(asio::cancellation_type::terminal);
      std::this_thread::yield();
    }
    group->emit(asio::cancellation_type::total);
  }
  auto idle = vq_test::run_async([](std::shared_ptr<TaskGroup> g) -> asio::awaitable<bool> {
    co_return co_await g->wait_idle(30s);
  }(group));
  ticking = false;
  guard.reset();
  EXPECT_TRUE(idle);
  EXPECT_EQ(group->live(), 0u);
}

TEST(Notifier, OnePermitWaitsForTheNextWaitButNotifyAllLeavesNone) {
  Notifier n;
  n.notify_one();
  n.notify_one();  // still one permit
  auto results = vq_test::run_async([](Notifier& n) -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> got;
    got.push_back(co_await n.wait(50ms));  // the permit
    got.push_back(co_await n.wait(50ms));  // nothing left
    n.notify_all();
    got.push_back(co_await n.wait(50ms));  // notify_all before the wait: nothing
    co_return got;
  }(n));
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
}

TEST(UnboundedChannel, TimedOutPopLosesNothingAndCloseHandsOutTheRest) {
  auto result = vq_test::run_async([]() -> asio::awaitable<std::vector<int>> {
    UnboundedChannel<int> channel(co_await asio::this_coro::executor);
    std::vector<int> seen;
    auto [status, none] = co_await channel.pop_for(30ms);
    EXPECT_EQ(status, PopStatus::TimedOut);
    EXPECT_FALSE(none);
    channel.push(1);
    channel.push(2);
    channel.close();
    EXPECT_FALSE(channel.push(3));
    while (auto v = co_await channel.pop()) seen.push_back(*v);
    EXPECT_EQ(channel.try_pop().first, PopStatus::Closed);
    co_return seen;
  }());
  EXPECT_EQ(result, (std::vector<int>{1, 2}));
}

// A ring after a wait that timed out or was cancelled is kept for the next
// wait (Asio's buffered channel drops its buffer after a cancelled receive).
TEST(Doorbell, KeepsARingAfterAWaitThatTimedOutOrWasCancelled) {
  auto kept = vq_test::run_async([]() -> asio::awaitable<std::vector<bool>> {
    auto ex = co_await asio::this_coro::executor;
    Doorbell bell(ex);
    std::vector<bool> got;
    got.push_back(co_await bell.wait_until(std::chrono::steady_clock::now() + 5ms));  // times out
    bell.ring();
    got.push_back(co_await bell.wait_until(std::chrono::steady_clock::now() + 2s));
    asio::steady_timer timer(ex, 5ms);
    auto [order, wait_error, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, bell.wait(), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    got.push_back(order[0] == 1 && wait_error != nullptr);  // the wait was cancelled
    bell.ring();
    const auto start = std::chrono::steady_clock::now();
    got.push_back(co_await bell.wait_until(start + 2s) && std::chrono::steady_clock::now() - start < 1s);
    co_return got;
  }());
  EXPECT_EQ(kept, (std::vector<bool>{false, true, true, true}));
}

}  // namespace
}  // namespace vq_infra::async
