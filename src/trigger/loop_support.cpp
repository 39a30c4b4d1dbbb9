/*
 * Suspends the calling coroutine on a steady timer bound to its own executor; redirect_error
 * captures a cancellation or timer failure in `ec`, so the pause ends without throwing.
 */
#include "trigger/loop_support.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vq_trigger {

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace vq_trigger
