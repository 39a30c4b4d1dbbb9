#pragma once
// A counting semaphore whose waiting suspends the coroutine, not the thread.
// Waiters are served in the order they began to wait; a released permit goes
// straight to the oldest waiter, so a newcomer never overtakes it.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "infra/async/notifier.h"

namespace vq_infra::async {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Takes one permit, waiting while none is free. A waiter cancelled while it
  // waits takes none (a permit handed to it just then is passed on).
  boost::asio::awaitable<void> acquire();
  void release();
  std::size_t available() const;

 private:
  mutable std::mutex mutex_;
  std::size_t available_;                           // guarded by mutex_
  std::deque<std::shared_ptr<Notifier>> waiters_;  // guarded by mutex_
};

// Releases its permit when it goes out of scope.
class SemaphorePermit {
 public:
  explicit SemaphorePermit(AsyncSemaphore& semaphore) : semaphore_(&semaphore) {}
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { semaphore_->release(); }

 private:
  AsyncSemaphore* semaphore_;
};

}  // namespace vq_infra::async
