#pragma once
// The waiting core of the client's channels and locks: a coroutine waits
// until a step, run under the core's mutex, succeeds; every state change wakes
// the waiters to try again. Waits are cancellable, so they can race a timer.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace wrenlow::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class SignalCore : public std::enable_shared_from_this<SignalCore> {
 public:
  std::mutex mutex;

  // Wakes every waiter; call after changing the guarded state (lock released).
  void notify_all() {
    std::vector<Waiter> woken;
    {
      std::lock_guard lock(mutex);
      woken.swap(waiters_);
    }
    for (auto& w : woken) complete(std::move(w), {});
  }

  // Runs `step` under the mutex until it gives true. Gives false when the
  // wait was cancelled first.
  template <class Step>
  asio::awaitable<bool> wait_until(Step step) {
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (step()) co_return true;
      }
      // The initiation captures nothing with a destructor: GCC 12 destroys a
      // coroutine's by-value parameter (asio passes the initiation as one) twice.
      auto keep_alive = shared_from_this();
      std::weak_ptr<SignalCore> weak = keep_alive;
      SignalCore* self = keep_alive.get();
      bool done = false;
      auto token = asio::as_tuple(asio::use_awaitable);
      std::tuple<error_code> result = co_await asio::async_initiate<decltype(token), void(error_code)>(
          [self, &weak, &step, &done](auto handler) {
            std::unique_lock lock(self->mutex);
            asio::any_io_executor ex = asio::get_associated_executor(handler);
            // The state may have changed since the check above.
            if (step()) {
              done = true;
              lock.unlock();
              complete(Waiter{0, ex, std::move(handler)}, {});
              return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::uint64_t id = self->next_id_++;
            if (slot.is_connected()) slot.template emplace<CancelWaiter>(weak, id);
            self->waiters_.push_back({id, ex, std::move(handler)});
          },
          token);
      if (done) co_return true;
      if (std::get<0>(result)) co_return false;
    }
  }

 private:
  struct CancelWaiter {
    std::weak_ptr<SignalCore> core;
    std::uint64_t id;
    void operator()(asio::cancellation_type) const {
      if (auto c = core.lock()) c->cancel(id);
    }
  };

  struct Waiter {
    std::uint64_t id;
    asio::any_io_executor ex;
    asio::any_completion_handler<void(error_code)> handler;
  };

  // Resumes the waiter on its own executor, never inside the caller.
  static void complete(Waiter w, error_code ec) {
    asio::get_associated_cancellation_slot(w.handler).clear();
    asio::post(w.ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

  void cancel(std::uint64_t id) {
    std::optional<Waiter> found;
    {
      std::lock_guard lock(mutex);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
        if (it->id == id) {
          found = std::move(*it);
          waiters_.erase(it);
          break;
        }
    }
    if (found) complete(std::move(*found), asio::error::operation_aborted);
  }

  std::vector<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace wrenlow::detail
