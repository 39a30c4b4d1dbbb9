#include "infra/platform/memory_trim.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "infra/async/blocking.h"

namespace vq_infra::platform {

namespace {
// Long enough for the last of the memory (some of it freed on the blocking
// pool) to be gone when the pass runs.
constexpr auto kTrimDelay = std::chrono::milliseconds(100);
}  // namespace

bool trim_allocator_soon(const boost::asio::any_io_executor& ex) {
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return false;
  // Cleared when the pass is over, or when a stopping loop drops the wait
  // unrun, so one stopped loop never ends the trims for good.
  std::shared_ptr<void> in_flight(nullptr, [](void*) { pending = false; });
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, kTrimDelay);
  timer->async_wait([timer, in_flight](const boost::system::error_code&) {
    boost::asio::post(vq_infra::blocking_pool(), [in_flight] { ::malloc_trim(0); });
  });
  return true;
}

}  // namespace vq_infra::platform
