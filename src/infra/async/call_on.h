#pragma once
// Awaits a coroutine that runs on another executor (a strand the caller does
// not run on) and resumes the caller on its own executor with the outcome.
//
// The caller's cancellation is posted to `target` and emitted there, through
// a signal both sides share. `co_await co_spawn(target, op, use_awaitable)`
// is not safe for this: its cancellation hand-over keeps only a raw pointer to
// a signal that lives in the caller's slot, and a call that completes while a
// cancel is on its way to `target` leaves that pointer dangling.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "infra/async/result_signature.h"

namespace vq_infra::async {

namespace detail {

struct ForwardedCancel {
  boost::asio::cancellation_signal signal;  // emitted on the target only
  bool done = false;                        // touched on the target only
};


template <class T>
struct StartCall {
  boost::asio::any_io_executor target;

  template <class Handler>
  void operator()(Handler handler, boost::asio::awaitable<T> op) const {
    namespace asio = boost::asio;
    auto forward = std::make_shared<ForwardedCancel>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
      slot.assign([forward, target = target](asio::cancellation_type type) {
        asio::post(target, [forward, type] {
          if (!forward->done) forward->signal.emit(type);
        });
      });
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto done = [forward, handler = std::move(handler), work = std::move(work)](std::exception_ptr error,
                                                                                 auto... value) mutable {
      forward->done = true;
      auto caller = work.get_executor();
      asio::dispatch(caller, [handler = std::move(handler), error, ... value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value)...);
      });
      work.reset();
    };
    asio::co_spawn(target, std::move(op),
                   asio::bind_cancellation_slot(forward->signal.slot(), asio::bind_executor(target, std::move(done))));
  }
};

}  // namespace detail

template <class T>
boost::asio::awaitable<T> call_on(boost::asio::any_io_executor target, boost::asio::awaitable<T> op) {
  auto call = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, typename vq_infra::detail::ResultSignature<T>::type>(
      detail::StartCall<T>{std::move(target)}, boost::asio::use_awaitable, std::move(op));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(call);
  } else {
    co_return co_await std::move(call);
  }
}

}  // namespace vq_infra::async
