#pragma once
// Runs one coroutine to completion on a private io_context and returns its value.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vq_test {

namespace detail {
// The value travels in an optional, so results without a default
// constructor (std::expected of a move-only answer) can be returned too.
template <class T>
boost::asio::awaitable<std::optional<T>> wrapped(boost::asio::awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}
}  // namespace detail

// The same with the context run by `threads` threads, as the server runs it.
template <class T>
T run_async(boost::asio::awaitable<T> task, int threads = 1) {
  boost::asio::io_context io;
  if constexpr (std::is_void_v<T>) {
    auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    {
      std::vector<std::jthread> extra;
      for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
      io.run();
    }
    fut.get();
  } else {
    auto fut = boost::asio::co_spawn(io, detail::wrapped(std::move(task)), boost::asio::use_future);
    {
      std::vector<std::jthread> extra;
      for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
      io.run();
    }
    return std::move(*fut.get());
  }
}

}  // namespace vq_test
