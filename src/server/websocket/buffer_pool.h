#pragma once
// Room for the next relayed answer. A relayed file of megabytes is read into
// one buffer and Base64-encoded into another; taken fresh each time, both
// come from mappings of their own (the allocator's large-block threshold),
// and writing them costs a page fault every 4 KiB, which took most of a
// relay's own time. Buffers kept here already have their pages. Only a few
// are kept, none above kLargest, and all go once the connection ends.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace vq_server::websocket {

class BufferPool {
 public:
  // Below this the allocator's own caches serve well enough.
  static constexpr std::size_t kSmallest = std::size_t{1} << 20;
  // Room for the frame of the largest answer sent inline (5 MiB as Base64).
  static constexpr std::size_t kLargest = std::size_t{8} << 20;
  static constexpr std::size_t kKept = 2;

  // The smallest kept buffer with room for `size` bytes, emptied; an empty
  // string without room when none has.
  std::string take(std::size_t size);
  // Keeps `buffer`'s room for a later take, in place of a smaller one when
  // all places are taken; a buffer outside [kSmallest, kLargest] is freed.
  void give_back(std::string buffer);
  void release_all();

 private:
  std::mutex mutex_;
  std::vector<std::string> kept_;  // guarded by mutex_
};

}  // namespace vq_server::websocket
