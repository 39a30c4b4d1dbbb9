#include "infra/async/semaphore.h"

#include <algorithm>
#include <exception>

namespace vq_infra::async {

boost::asio::awaitable<void> AsyncSemaphore::acquire() {
  auto waiter = std::make_shared<Notifier>();
  {
    std::lock_guard lock(mutex_);
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return;
    }
    waiters_.push_back(waiter);
  }
  std::exception_ptr failure;
  try {
    co_await waiter->wait();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it != waiters_.end()) waiters_.erase(it);
    else granted = true;  // release() chose this waiter before it went
  }
  if (granted) release();
  std::rethrow_exception(failure);
}

void AsyncSemaphore::release() {
  std::shared_ptr<Notifier> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // A permit left in the notifier is taken even when its wait has not begun.
  next->notify_one();
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace vq_infra::async
