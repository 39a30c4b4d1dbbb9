#pragma once
// Small helpers shared by the agent runtime's tests.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

#include "core/agent_system/async_queue.h"

namespace vq_core::agent_system::testing {

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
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
