/*
 * Each wait registers a Waiter with its own doorbell in the locked list. notify_all rings every
 * Waiter, empties the list and bumps the generation. notify_one rings the oldest Waiter or, when
 * there is none, sets the permit. A Waiter leaves the list either when it is notified or through
 * wait_on's Unregister guard, so a wait that ends any other way leaves no stale entry. AsyncMutex
 * is a flag plus a Notifier used only through notify_one.
 */
#include "infra/async/notifier.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "infra/async/doorbell.h"

namespace vq_infra::async {

namespace asio = boost::asio;
struct Notifier::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : bell(ex) {}
  Doorbell bell;
  // Set under the lock by whoever rings, so wait_on can tell a ring from a passed deadline by this
  // flag rather than by how the bell wait ended.
  bool woken = false;  // guarded by the notifier's mutex
};

void Notifier::notify_all() {
  std::lock_guard lock(mutex_);
  ++generation_;
  for (auto& waiter : waiters_) {
    waiter->woken = true;
    waiter->bell.ring();
  }
  waiters_.clear();
}

bool Notifier::wake_one_locked() {
  if (waiters_.empty()) return false;
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->woken = true;
  waiter->bell.ring();
  return true;
}

void Notifier::notify_one() {
  std::lock_guard lock(mutex_);
  // The permit is one flag, not a count: two notify_one calls with no waiter leave one permit, and
  // only the next wait takes it.
  if (!wake_one_locked()) permit_ = true;
}

std::uint64_t Notifier::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

asio::awaitable<bool> Notifier::wait(std::optional<Duration> timeout) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return true;
    }
    waiters_.push_back(waiter);
  }
  co_return co_await wait_on(std::move(waiter), timeout);
}

asio::awaitable<bool> Notifier::wait_change(std::uint64_t seen, std::optional<Duration> timeout) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (generation_ != seen) co_return true;
    waiters_.push_back(waiter);
  }
  co_return co_await wait_on(std::move(waiter), timeout);
}

asio::awaitable<bool> Notifier::wait_on(std::shared_ptr<Waiter> waiter, std::optional<Duration> timeout) {
  struct Unregister {
    Notifier* self;
    std::shared_ptr<Waiter> waiter;
    // Runs however the wait ends; after a notify the waiter is already gone from the list and the
    // search finds nothing.
    ~Unregister() {
      std::lock_guard lock(self->mutex_);
      auto it = std::find(self->waiters_.begin(), self->waiters_.end(), waiter);
      if (it != self->waiters_.end()) self->waiters_.erase(it);
    }
  } unregister{this, waiter};
  if (!timeout) {
    co_await waiter->bell.wait();
    co_return true;
  }
  co_await waiter->bell.wait_until(std::chrono::steady_clock::now() + *timeout);
  bool woken = false;
  {
    std::lock_guard lock(mutex_);
    woken = waiter->woken;
  }
  co_return woken;
}

}  // namespace vq_infra::async

namespace vq_infra::async {

bool AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

// The permit left by unlock covers an unlock that lands between a failed try_lock and the wait; a
// woken coroutine tries again, since another may have taken the lock first.
boost::asio::awaitable<void> AsyncMutex::lock() {
  while (!try_lock()) co_await released_.wait();
}

void AsyncMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    locked_ = false;
  }
  released_.notify_one();
}

}  // namespace vq_infra::async
