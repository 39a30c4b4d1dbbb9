#pragma once
// Runs blocking work (SQLite, libgit2, directory walks, process waits) off
// the I/O threads. `co_await vq_infra::blocking(fn)` resumes on the caller's
// executor with fn's result; an exception thrown by fn is rethrown there.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace vq_infra {

namespace asio = boost::asio;

// The process-wide pool for blocking work; created on first use.
asio::thread_pool& blocking_pool();

template <class F>
auto blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      blocking_pool().get_executor(),
      [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); },
      asio::use_awaitable);
}

}  // namespace vq_infra
