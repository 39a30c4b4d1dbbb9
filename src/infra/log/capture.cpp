/*
 * Keeps a process-wide list of live LogCapture objects. Each constructor adds itself and each
 * destructor removes itself. record_capture appends a copy of an event to every listed capture,
 * holding the registry lock and then that capture's own lock. active_count follows the list size,
 * so capture_active can check it without a lock.
 */
#include "infra/log/capture.h"

#include <algorithm>
#include <atomic>

namespace vq_infra::log {
namespace {

std::atomic<int> active_count{0};
std::mutex registry_mutex;
std::vector<LogCapture*> registry;

}  // namespace

LogCapture::LogCapture() {
  std::lock_guard lock(registry_mutex);
  registry.push_back(this);
  active_count.fetch_add(1);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(registry_mutex);
  std::erase(registry, this);
  active_count.fetch_sub(1);
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> LogCapture::messages(Level level) const {
  std::vector<std::string> out;
  // events() copies the list under the lock, so the filtering below runs on a snapshot.
  for (const auto& event : events()) {
    if (event.level == level) out.push_back(event.message);
  }
  return out;
}

bool capture_active() { return active_count.load(std::memory_order_relaxed) > 0; }

void record_capture(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(registry_mutex);
  for (LogCapture* capture : registry) {
    std::lock_guard event_lock(capture->mutex_);
    capture->events_.push_back({level, std::string(target), std::string(message)});
  }
}

}  // namespace vq_infra::log
