#include "core/utils/request_id.h"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vq_core::utils {

std::string generate_request_id() {
  static std::atomic<std::uint64_t> sequence{0};
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  double seconds = static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
  std::uint64_t n = sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  // A thread keeps its id: asked once, not with a system call per request.
  thread_local const long thread_id = static_cast<long>(::syscall(SYS_gettid));
  return fmt::format("{}_{}_{}", seconds, thread_id, n);
}

}  // namespace vq_core::utils
