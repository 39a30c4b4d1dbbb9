#include "infra/async/blocking.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace asio = boost::asio;

TEST(Blocking, RunsOffTheCallerThreadAndResumesOnIt) {
  asio::io_context io;
  std::thread::id caller, worker, resumed;
  int result = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        caller = std::this_thread::get_id();
        result = co_await vq_infra::blocking([&] {
          worker = std::this_thread::get_id();
          return 42;
        });
        resumed = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
}

TEST(Blocking, RethrowsOnTheCaller) {
  asio::io_context io;
  bool caught = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await vq_infra::blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
          caught = true;
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(caught);
}

TEST(Blocking, CallableWithOwningCapturesIsDestroyedOnce) {
  asio::io_context io;
  std::size_t size = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string text(100, 'a');  // on the heap: a double destroy would show under ASan
        auto work = [text] { return text.size(); };
        size = co_await vq_infra::blocking(std::move(work));
        auto nothing = [text] {};
        co_await vq_infra::blocking(std::move(nothing));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(size, 100u);
}

// A result whose moved-from husk is slow to go on the pool keeps the pool
// thread busy after the hand-back, while the caller finishes; the caller's
// context (and the strand state the pool thread still refers to) must
// outlast that.
struct SlowToLetGo {
  static inline std::thread::id caller;
  SlowToLetGo() = default;
  SlowToLetGo(SlowToLetGo&& o) noexcept : value(std::exchange(o.value, -1)) {}
  SlowToLetGo& operator=(SlowToLetGo&& o) noexcept {
    value = std::exchange(o.value, -1);
    return *this;
  }
  ~SlowToLetGo() {
    if (value < 0 && std::this_thread::get_id() != caller) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int value = 0;
};

TEST(Blocking, CallerContextOutlastsThePoolThreadsHold) {
  int result = 0;
  {
    asio::io_context io;
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          SlowToLetGo::caller = std::this_thread::get_id();
          auto work = [] {
            SlowToLetGo r;
            r.value = 7;
            return r;
          };
          result = (co_await vq_infra::blocking(std::move(work))).value;
        },
        asio::detached);
    io.run();
  }  // the strand's context goes here
  EXPECT_EQ(result, 7);
}

// A context stopped while blocking work is out (a server shutting down): its
// owner waits for the pool thread to let go before destroying it, rather than
// leaving the pool to hand its result to freed memory.
TEST(Blocking, AStoppedContextIsKeptUntilThePoolLetsGo) {
  auto io = std::make_unique<asio::io_context>();
  std::atomic<bool> started{false};
  asio::co_spawn(
      *io,
      [&]() -> asio::awaitable<void> {
        auto work = [&] {
          started = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          return 1;
        };
        co_await vq_infra::blocking(std::move(work));
      },
      asio::detached);
  std::thread runner([&] { io->run(); });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  io->stop();
  runner.join();
  EXPECT_FALSE(vq_infra::wait_blocking_released(*io, std::chrono::milliseconds(0)));
  EXPECT_TRUE(vq_infra::wait_blocking_released(*io, std::chrono::seconds(5)));
  io.reset();  // under the address sanitizer, a hold that outlived this is a use after free
}
