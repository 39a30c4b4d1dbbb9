/*
 * Keeps at most kKept large string buffers under one mutex; take hands out the smallest that fits
 * and give_back keeps the largest ones offered.
 */
#include "server/websocket/buffer_pool.h"

#include <algorithm>
#include <utility>

namespace vq_server::websocket {

namespace {

bool smaller_room(const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); }

}  // namespace

std::string BufferPool::take(std::size_t size) {
  std::lock_guard lock(mutex_);
  // Sorting first makes find_if return the smallest fit: with 2 MiB and 6 MiB kept, take of 3 MiB
  // gets the 6 MiB buffer.
  std::sort(kept_.begin(), kept_.end(), smaller_room);
  auto fits = std::find_if(kept_.begin(), kept_.end(), [&](const std::string& b) { return b.capacity() >= size; });
  if (fits == kept_.end()) return {};
  std::string buffer = std::move(*fits);
  kept_.erase(fits);
  buffer.clear();
  return buffer;
}

void BufferPool::give_back(std::string buffer) {
  if (buffer.capacity() < kSmallest || buffer.capacity() > kLargest) return;
  // Declared before the lock so it is destroyed after the unlock.
  std::string dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  if (kept_.size() < kKept) {
    kept_.push_back(std::move(buffer));
    return;
  }
  auto smallest = std::min_element(kept_.begin(), kept_.end(), smaller_room);
  // A buffer no larger than every kept one is not kept and is freed on return.
  if (smallest->capacity() < buffer.capacity()) {
    dropped = std::exchange(*smallest, std::move(buffer));
  }
}

void BufferPool::release_all() {
  std::vector<std::string> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(kept_);
}

}  // namespace vq_server::websocket
