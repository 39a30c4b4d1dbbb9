#pragma once
// Runs blocking work (SQLite, libgit2, walks, process waits) off the I/O
// threads. `co_await vq_infra::blocking(fn)` resumes on the caller's
// executor with fn's result; an exception thrown by fn is rethrown there.
//
// Pass a named callable (`auto work = [..] {..}; co_await blocking(std::move(work));`):
// g++ 12 destroys a temporary with a non-trivial destructor that appears in a
// co_await expression twice. The work is handed to the pool through a plain
// completion handler rather than a capturing coroutine lambda, which g++ 12
// also miscompiles.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "infra/async/result_signature.h"

namespace vq_infra {

namespace asio = boost::asio;

// The process-wide pool for blocking work; created on first use.
asio::thread_pool& blocking_pool();

// Waits, at most `limit`, until no blocking work still holds an executor of
// `context`. The owner of a stopped context calls it before destroying the
// context: a pool thread lets go of its executor copy only after handing the
// result back, and that copy must not outlive the context. False when the
// limit passed first.
bool wait_blocking_released(const asio::execution_context& context, std::chrono::milliseconds limit);

namespace detail {
// Counts the blocking work that holds an executor of a context.
void hold_context(const asio::execution_context* context);
void release_context(const asio::execution_context* context);
}  // namespace detail

template <class Fn>
auto blocking(Fn&& fn) -> asio::awaitable<std::invoke_result_t<std::decay_t<Fn>&>> {
  using F = std::decay_t<Fn>;
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>,
                "blocking() needs a default-constructible result to carry an exception");
  return asio::async_initiate<const asio::use_awaitable_t<>, typename detail::ResultSignature<R>::type>(
      [](auto handler, F f) {
        // Counted as outstanding work: the pool thread lets go of its copy of
        // the caller's executor (a strand's state lives in the caller's
        // context) only after handing the result back, and the caller's
        // context must not finish, and be destroyed, before that.
        // The context's owner waits for the copy to be released before
        // destroying a stopped context (wait_blocking_released).
        auto tracked =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        const asio::execution_context* context = &asio::query(tracked, asio::execution::context);
        detail::hold_context(context);
        std::optional caller(std::move(tracked));
        asio::post(blocking_pool(), [handler = std::move(handler), f = std::move(f), caller = std::move(caller),
                                     context]() mutable {
          std::exception_ptr error;
          if constexpr (std::is_void_v<R>) {
            try {
              f();
            } catch (...) {
              error = std::current_exception();
            }
            asio::dispatch(*caller, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          } else {
            R result{};
            try {
              result = f();
            } catch (...) {
              error = std::current_exception();
            }
            asio::dispatch(*caller, [handler = std::move(handler), error, result = std::move(result)]() mutable {
              std::move(handler)(error, std::move(result));
            });
          }
          caller.reset();
          detail::release_context(context);
        });
      },
      asio::use_awaitable, F(std::forward<Fn>(fn)));
}

}  // namespace vq_infra
