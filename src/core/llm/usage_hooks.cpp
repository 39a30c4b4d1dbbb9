/*
 * Holds one process-wide cost estimator and builds request ids. set_cost_estimator swaps in a
 * shared pointer under the mutex; estimate_cost copies the pointer under the same lock and calls
 * it after releasing the lock. A slow estimator therefore never blocks a setter, and an estimator
 * replaced mid-call stays alive until that call ends.
 */
#include "core/llm/usage_hooks.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace vq_core::llm {
namespace {

struct Estimator {
  std::mutex mutex;
  std::shared_ptr<const CostEstimate> estimate;  // guarded by mutex
};

// A function-local static, initialized once on first use even with concurrent callers.
Estimator& estimator() {
  static Estimator e;
  return e;
}

}  // namespace

std::string generate_request_id() {
  auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::ostringstream thread;
  thread << std::this_thread::get_id();
  return fmt::format("{:.6f}_{}", now, thread.str());
}

void set_cost_estimator(CostEstimate estimate) {
  auto shared = std::make_shared<const CostEstimate>(std::move(estimate));
  std::lock_guard lock(estimator().mutex);
  estimator().estimate = std::move(shared);
}

double estimate_cost(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                     std::uint64_t cached_tokens, std::uint64_t cache_creation_tokens) {
  std::shared_ptr<const CostEstimate> estimate;
  {
    std::lock_guard lock(estimator().mutex);
    estimate = estimator().estimate;
  }
  // Both a never-installed estimator and an installed but empty std::function give 0.0.
  if (!estimate || !*estimate) return 0.0;
  return (*estimate)(model, prompt_tokens, completion_tokens, cached_tokens, cache_creation_tokens);
}

}  // namespace vq_core::llm
