#pragma once
// What the engine's background loops share: the stop flag they read between
// cycles, the clock they read the time from (injectable for tests), and a
// timed pause on the caller's executor.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace vq_trigger {

// False while the server runs; set once when shutdown begins.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline bool stopped(const StopFlag& stop) { return stop && stop->load(); }

// UTC wall-clock time; tests hand in their own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline WallClock system_wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds duration);

}  // namespace vq_trigger
