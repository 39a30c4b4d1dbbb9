#include "core/planners/cancel_signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vq_core::planners {

namespace asio = boost::asio;

// Each wait owns a channel of its own: sending into a concurrent channel is
// safe from any thread, and a pending receive can be cancelled through the
// waiting coroutine's slot.
struct CancelSignal::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

void CancelSignal::notify() {
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    notified_.store(true, std::memory_order_release);
    waiters.swap(waiters_);
  }
  for (auto& weak : waiters) {
    if (auto waiter = weak.lock()) waiter->channel.try_send(boost::system::error_code{});
  }
}

asio::awaitable<void> CancelSignal::wait() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (notified()) co_return;
    std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
    waiters_.push_back(waiter);
  }
  // A cancelled receive completes with an error; either way the wait is over.
  co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace vq_core::planners
