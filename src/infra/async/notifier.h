#pragma once
// Wakes waiting coroutines from any thread. `notify_all` wakes every current
// waiter and leaves nothing behind; `notify_one` wakes one waiter, or leaves
// one permit that the next `wait` takes at once. A generation number lets a
// caller check a condition and then wait for the next change without a gap.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace vq_infra::async {

class Notifier {
 public:
  using Duration = std::chrono::steady_clock::duration;

  void notify_all();
  void notify_one();
  std::uint64_t generation() const;

  // True when woken (or a permit was taken), false when `timeout` passed.
  boost::asio::awaitable<bool> wait(std::optional<Duration> timeout = std::nullopt);
  // True at once when the generation differs from `seen`; otherwise as `wait`
  // for the next `notify_all`.
  boost::asio::awaitable<bool> wait_change(std::uint64_t seen, std::optional<Duration> timeout = std::nullopt);

  struct Waiter;

 private:
  boost::asio::awaitable<bool> wait_on(std::shared_ptr<Waiter> waiter, std::optional<Duration> timeout);
  bool wake_one_locked();

  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_
  std::uint64_t generation_ = 0;                // guarded by mutex_
  bool permit_ = false;                         // guarded by mutex_
};

}  // namespace vq_infra::async

namespace vq_infra::async {

// A mutual-exclusion lock whose waiting suspends the coroutine, not the
// thread; for holding across suspensions (one cancellation at a time).
class AsyncMutex {
 public:
  boost::asio::awaitable<void> lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  bool locked_ = false;  // guarded by mutex_
  Notifier released_;
};

}  // namespace vq_infra::async
