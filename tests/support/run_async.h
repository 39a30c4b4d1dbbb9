#pragma once
// Runs one coroutine to completion on a private io_context and returns its value.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <utility>
#include <vector>

namespace vq_test {

template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

// The same with the context run by `threads` threads, as the server runs it.
template <class T>
T run_async(boost::asio::awaitable<T> task, int threads) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  {
    std::vector<std::jthread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
  }
  return fut.get();
}

}  // namespace vq_test
