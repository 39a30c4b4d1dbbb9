#pragma once
// A many-producer channel without a bound: `push` never waits, readers wait
// for the next value. Values sit in a locked deque; a one-slot doorbell wakes
// a waiting reader, which then takes values only under the lock, so a reader
// whose wait is cancelled or timed out never loses a value.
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
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vq_infra::async {

namespace asio = boost::asio;

enum class PopStatus { Value, Empty, Closed, TimedOut };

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

  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

template <class T>
class UnboundedChannel {
 public:
  explicit UnboundedChannel(const asio::any_io_executor& ex) : bell_(ex) {}
  UnboundedChannel(const UnboundedChannel&) = delete;
  UnboundedChannel& operator=(const UnboundedChannel&) = delete;

  // False (and the value dropped) once the channel is closed.
  bool push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      values_.push_back(std::move(value));
    }
    ring();
    return true;
  }

  // Values already waiting are still handed out after a close.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ring();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }

  // The next value without waiting; Empty or Closed when there is none.
  std::pair<PopStatus, std::optional<T>> try_pop() {
    std::lock_guard lock(mutex_);
    if (!values_.empty()) {
      std::optional<T> value(std::move(values_.front()));
      values_.pop_front();
      return {PopStatus::Value, std::move(value)};
    }
    return {closed_ ? PopStatus::Closed : PopStatus::Empty, std::nullopt};
  }

  // Moves up to `max` waiting values to the back of `out`; their number.
  std::size_t take_waiting(std::deque<T>& out, std::size_t max) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    while (n < max && !values_.empty()) {
      out.push_back(std::move(values_.front()));
      values_.pop_front();
      ++n;
    }
    return n;
  }

  // The next value; nothing once the channel is closed and empty. The wait is
  // cancellable through the awaiting coroutine's slot.
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      auto [status, value] = try_pop();
      if (status == PopStatus::Value) co_return std::move(value);
      if (status == PopStatus::Closed) co_return std::nullopt;
      co_await bell_.wait();
    }
  }

  // As `pop`, but gives up (TimedOut) when `timeout` passes first.
  asio::awaitable<std::pair<PopStatus, std::optional<T>>> pop_for(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto got = try_pop();
      if (got.first != PopStatus::Empty) co_return got;
      if (std::chrono::steady_clock::now() >= deadline) co_return std::pair{PopStatus::TimedOut, std::optional<T>{}};
      // Whichever comes first, the deque is checked again under the lock.
      co_await bell_.wait_until(deadline);
    }
  }

 private:
  void ring() { bell_.ring(); }

  mutable std::mutex mutex_;
  std::deque<T> values_;  // guarded by mutex_
  bool closed_ = false;   // guarded by mutex_
  Doorbell bell_;
};

}  // namespace vq_infra::async
