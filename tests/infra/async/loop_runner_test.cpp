#include "infra/async/loop_runner.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace vq_infra::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

enum class Ending { OutOfWork, Stopped };

struct Case {
  std::chrono::microseconds awake;
  Ending ending;
};

// Handlers posted from outside, handlers posted by handlers (found by the
// polls while the loop stays awake), and a timer that fires long after the
// loop went back to sleep all run; the thread then returns as io.run() would.
TEST(RunKeepingAwake, RunsEveryHandlerAndEndsLikeRun) {
  const Case cases[] = {{0us, Ending::OutOfWork}, {50us, Ending::OutOfWork}, {50us, Ending::Stopped},
                        {20ms, Ending::OutOfWork}, {20ms, Ending::Stopped}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.awake.count()) + "us, " + (c.ending == Ending::Stopped ? "stopped" : "out of work"));
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    auto ended = std::async(std::launch::async, [&] { run_keeping_awake(io, c.awake); });

    std::atomic<int> ran{0};
    std::promise<void> all_ran;
    constexpr int kChains = 20, kLinks = 10;
    auto link = [&](auto& self, int left) -> void {
      if (++ran == kChains * kLinks + 1) all_ran.set_value();
      if (left > 1) asio::post(io, [&self, left] { self(self, left - 1); });
    };
    for (int i = 0; i < kChains; ++i) asio::post(io, [&] { link(link, kLinks); });
    asio::steady_timer late(io, 100ms);
    late.async_wait([&](boost::system::error_code) { link(link, 1); });
    const bool all_done = all_ran.get_future().wait_for(10s) == std::future_status::ready;
    if (c.ending == Ending::Stopped || !all_done) {
      io.stop();
    } else {
      guard.reset();
    }
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the loop's thread did not return";
    ended.get();
    EXPECT_TRUE(all_done);
    EXPECT_EQ(ran.load(), kChains * kLinks + 1);
  }
}

}  // namespace
}  // namespace vq_infra::async
