#pragma once
// A value built once, on first use, by an asynchronous initialiser. When
// several coroutines ask at the same moment, one builds and the others wait
// for its outcome; a failed build leaves the cell empty, so the next caller
// (a waiter included) makes its own attempt.
#include "infra/async/notifier.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace vq_infra::async {

template <class T>
class AsyncOnceCell {
 public:
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // The value, built by `init()` (an awaitable of std::expected<T, E>) when
  // the cell is empty; `init` runs for one caller at a time.
  template <class E, class Init>
  boost::asio::awaitable<std::expected<T, E>> get_or_try(Init init) {
    if (auto ready = get()) co_return std::expected<T, E>(std::move(*ready));
    co_await building_.lock();
    struct Unlock {
      AsyncMutex* mutex;
      ~Unlock() { mutex->unlock(); }
    } unlock{&building_};
    if (auto ready = get()) co_return std::expected<T, E>(std::move(*ready));
    auto pending = init();
    std::expected<T, E> made = co_await std::move(pending);
    if (made) {
      std::lock_guard lock(mutex_);
      value_ = *made;
    }
    co_return made;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;  // guarded by mutex_
  AsyncMutex building_;     // held by the one build in progress
};

}  // namespace vq_infra::async
