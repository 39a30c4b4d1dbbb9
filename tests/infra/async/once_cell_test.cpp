/*
 * Checks AsyncOnceCell. Callers asking at once share one running build, a failed build is not
 * stored, and a stored value is returned with no new build. build counts every start and fails
 * once when asked. It waits 20 ms first, so the second caller is already waiting when the first
 * build ends.
 */
#include "infra/async/once_cell.h"

#include "support/run_async.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <string>

namespace vq_infra::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

struct Builds {
  int started = 0;
  bool fail_next = false;
};

asio::awaitable<std::expected<int, std::string>> build(Builds& builds) {
  ++builds.started;
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  co_await timer.async_wait(asio::use_awaitable);
  if (builds.fail_next) {
    builds.fail_next = false;
    co_return std::unexpected(std::string("broken"));
  }
  co_return 42;
}

TEST(AsyncOnceCell, ConcurrentCallersShareOneBuildAndAFailureIsTriedAgain) {
  AsyncOnceCell<int> cell;
  Builds builds;
  builds.fail_next = true;
  auto ask = [&]() -> asio::awaitable<std::string> {
    // The factory is called only by a caller that runs a build, so builds.started counts exactly
    // those calls.
    auto init = [&builds] { return build(builds); };
    auto value = co_await cell.get_or_try<std::string>(std::move(init));
    co_return value ? std::to_string(*value) : value.error();
  };
  auto results = vq_test::run_async([&]() -> asio::awaitable<std::vector<std::string>> {
    // The && operator runs both asks concurrently and waits for both, so the second really waits
    // on the first build.
    auto both = co_await (ask() && ask());
    co_return std::vector<std::string>{std::get<0>(both), std::get<1>(both)};
  }());
  // The first build fails for its caller; the waiter then builds for itself.
  EXPECT_EQ(results, (std::vector<std::string>{"broken", "42"}));
  EXPECT_EQ(builds.started, 2);
  // After a success, a further ask finds the stored value and starts nothing, as the unchanged
  // count then shows.
  EXPECT_EQ(vq_test::run_async(ask()), "42");
  EXPECT_EQ(builds.started, 2) << "a built value is kept";
  EXPECT_EQ(cell.get(), 42);
}

}  // namespace
}  // namespace vq_infra::async
