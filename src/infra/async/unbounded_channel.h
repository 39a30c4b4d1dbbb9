#pragma once
// A many-producer channel without a bound: `push` never waits, readers wait
// for the next value. Values sit in a locked list; a one-slot doorbell wakes
// a waiting reader, which then takes values only under the lock, so a reader
// whose wait is cancelled or timed out never loses a value.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "infra/async/doorbell.h"

namespace vq_infra::async {

namespace asio = boost::asio;

enum class PopStatus { Value, Empty, Closed, TimedOut };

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

  // Wakes a reader waiting in `pop_or_wake` without a value.
  void wake() { ring(); }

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

  // As `pop`, but also returns Empty when woken without a value (`wake`, or
  // a ring whose value an earlier `try_pop` took), so the reader can look at
  // its own state again. No timer: an idle reader costs nothing.
  asio::awaitable<std::pair<PopStatus, std::optional<T>>> pop_or_wake() {
    auto got = try_pop();
    if (got.first != PopStatus::Empty) co_return got;
    co_await bell_.wait();
    co_return try_pop();
  }

  // As `pop`, but gives up (TimedOut) when `timeout` passes first.
  asio::awaitable<std::pair<PopStatus, std::optional<T>>> pop_for(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto got = try_pop();
      if (got.first != PopStatus::Empty) co_return got;
      if (std::chrono::steady_clock::now() >= deadline) co_return std::pair{PopStatus::TimedOut, std::optional<T>{}};
      // Whichever comes first, the list is checked again under the lock.
      co_await bell_.wait_until(deadline);
    }
  }

 private:
  void ring() { bell_.ring(); }

  mutable std::mutex mutex_;
  // A list, not a deque: an empty deque already holds a block of half a
  // kilobyte, and a held agent session keeps three channels waiting empty.
  std::list<T> values_;   // guarded by mutex_
  bool closed_ = false;   // guarded by mutex_
  Doorbell bell_;
};

}  // namespace vq_infra::async
