/*
 * Keeps the shared pool for blocking work and counts, per execution context, the pool work still
 * holding one of its executors. Work calls hold_context before posting and release_context after
 * handing its result back; wait_blocking_released waits until a context's count is gone.
 */
#include "infra/async/blocking.h"

#include "infra/platform/processors.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vq_infra {

asio::thread_pool& blocking_pool() {
  // Sized for waiting work (process waits, fsync) rather than CPU work.
  static asio::thread_pool pool(std::max(8u, 4 * platform::usable_processors()));
  return pool;
}

namespace {
struct HeldContexts {
  std::mutex mutex;
  std::condition_variable released;
  std::unordered_map<const asio::execution_context*, std::size_t> counts;
};
HeldContexts& held_contexts() {
  static auto* held = new HeldContexts;  // never destroyed: pool threads may use it at exit
  return *held;
}
}  // namespace

namespace detail {
void hold_context(const asio::execution_context* context) {
  auto& held = held_contexts();
  std::lock_guard lock(held.mutex);
  ++held.counts[context];
}

void release_context(const asio::execution_context* context) {
  auto& held = held_contexts();
  {
    std::lock_guard lock(held.mutex);
    auto it = held.counts.find(context);
    // The entry is erased at zero, so a present key always means the context is still held.
    if (it != held.counts.end() && --it->second == 0) held.counts.erase(it);
  }
  // Every waiter wakes and rechecks its own context.
  held.released.notify_all();
}
}  // namespace detail

bool wait_blocking_released(const asio::execution_context& context, std::chrono::milliseconds limit) {
  auto& held = held_contexts();
  std::unique_lock lock(held.mutex);
  return held.released.wait_for(lock, limit, [&] { return !held.counts.contains(&context); });
}

}  // namespace vq_infra
