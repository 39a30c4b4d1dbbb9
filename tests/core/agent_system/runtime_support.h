#pragma once
// Small helpers shared by the agent runtime's tests.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "core/agent_system/async_queue.h"

namespace vq_core::agent_system::testing {

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs `task` on a strand of a context run by `threads` threads, as an agent
// system runs its entities: parallel groups and channels need one strand.
template <class T>
T run_on_strand(boost::asio::awaitable<T> task, int threads = 2) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task), boost::asio::use_future);
  {
    std::vector<std::jthread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
    io.run();
  }
  return fut.get();
}

// Everything waiting in the inbox now.
inline std::vector<AgentMessage> take_waiting(const AsyncQueue& inbox) {
  std::vector<AgentMessage> taken;
  for (;;) {
    auto [status, got] = inbox.try_pop();
    if (status != PopStatus::Value) return taken;
    taken.push_back(std::move(*got));
  }
}

}  // namespace vq_core::agent_system::testing
