#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>

#include "infra/async/list_buffer_traits.h"

namespace vq_infra::async {

namespace asio = boost::asio;

// A one-slot wake-up: `ring` from any thread leaves at most one ring for the
// next wait. Asio 1.81's buffered channel forgets its buffer after a receive
// is cancelled (it then takes a value only from a receiver already waiting),
// so a wait that is cancelled or times out puts the slot back.
class Doorbell {
 public:
  explicit Doorbell(const asio::any_io_executor& ex) : bell_(ex, 1) {}

  void ring() { bell_.try_send(boost::system::error_code{}); }

  // Waits for a ring; cancellable through the awaiting coroutine's slot.
  asio::awaitable<void> wait() {
    auto [ec] = co_await bell_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      restore();
      throw boost::system::system_error(ec);
    }
  }

  // True when rung, false when `deadline` came first.
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [order, bell_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(bell_.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 0 && !bell_ec) co_return true;
    restore();
    co_return false;
  }

 private:
  // A ring dropped here is not lost: every waiter looks at what it waits for
  // before it waits again.
  void restore() { bell_.reset(); }

  // A doorbell only ever buffers the one empty code, which the channel keeps
  // beside its buffer: with a list, that buffer allocates nothing.
  asio::experimental::basic_concurrent_channel<asio::any_io_executor, ListBufferTraits<>,
                                               void(boost::system::error_code)>
      bell_;
};

}  // namespace vq_infra::async
