#include "infra/async/keyed_lock.h"

#include "infra/async/blocking.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>

namespace asio = boost::asio;

// A task that took and gave back a key's turn (so the key's gate is gone) is
// cancelled while it waits on work that uses no cancellation slot: nothing of
// the gate may be reached any more.
TEST(KeyedLock, CancellingAfterTheTurnIsGoneReachesNoGate) {
  vq_infra::KeyedLock locks;
  asio::io_context io;
  asio::cancellation_signal signal;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        { auto turn = co_await locks.acquire("key"); }
        std::promise<void> emitted;
        auto done = emitted.get_future();
        auto work = [&] {
          asio::post(io, [&] {
            signal.emit(asio::cancellation_type::terminal);
            emitted.set_value();
          });
          done.wait();
        };
        co_await vq_infra::blocking(std::move(work));
        finished = true;
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.run();
  EXPECT_TRUE(finished);
}
