#pragma once
// A one-shot notification shared between a session's cancel path and the
// model calls of its planning agent: `notify` wakes every waiter, now and
// later. Safe to use from any thread.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace vq_core::planners {

class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void notify();
  bool notified() const { return notified_.load(std::memory_order_acquire); }

  // Completes once `notify` has been called (at once when it already was).
  // Cancelling the awaiting coroutine ends the wait early.
  boost::asio::awaitable<void> wait();

 private:
  struct Waiter;
  std::atomic<bool> notified_{false};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Waiter>> waiters_;  // guarded by mutex_
};

}  // namespace vq_core::planners
