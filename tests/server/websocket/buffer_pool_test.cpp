// The room kept for relayed answers: a body and its frame each get back the
// buffer that fits them, and the pool never holds more than it promises.
#include "server/websocket/buffer_pool.h"

#include <gtest/gtest.h>

namespace vq_server::websocket {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string filled(std::size_t capacity) {
  std::string buffer;
  buffer.reserve(capacity);
  buffer.assign(10, 'x');
  return buffer;
}

TEST(BufferPool, EachTakeGetsTheSmallestBufferThatFitsEmptied) {
  BufferPool pool;
  pool.give_back(filled(6 * kMiB));
  pool.give_back(filled(4 * kMiB));
  const char* body_room = nullptr;
  {
    std::string body = pool.take(3 * kMiB);  // the 4 MiB one: the 6 MiB one stays for the frame
    EXPECT_GE(body.capacity(), 4 * kMiB);
    EXPECT_LT(body.capacity(), 6 * kMiB);
    EXPECT_TRUE(body.empty());
    body_room = body.data();
    EXPECT_EQ(pool.take(7 * kMiB).capacity(), std::string().capacity());  // none holds it
    std::string frame = pool.take(5 * kMiB);
    EXPECT_GE(frame.capacity(), 6 * kMiB);
    EXPECT_EQ(pool.take(kMiB).capacity(), std::string().capacity());  // all given out
    pool.give_back(std::move(body));
  }
  EXPECT_EQ(pool.take(kMiB).data(), body_room);  // the same room came back
}

TEST(BufferPool, KeepsOnlyLargeBuffersWithinItsBoundAndReleasesThemAll) {
  BufferPool pool;
  pool.give_back(filled(BufferPool::kSmallest / 2));
  pool.give_back(filled(BufferPool::kLargest + kMiB));
  EXPECT_EQ(pool.take(0).capacity(), std::string().capacity());

  // Full: a larger buffer takes the place of the smallest, a smaller one is freed.
  pool.give_back(filled(2 * kMiB));
  pool.give_back(filled(3 * kMiB));
  pool.give_back(filled(5 * kMiB));
  pool.give_back(filled(kMiB));
  EXPECT_GE(pool.take(0).capacity(), 3 * kMiB);
  EXPECT_GE(pool.take(0).capacity(), 5 * kMiB);
  EXPECT_EQ(pool.take(0).capacity(), std::string().capacity());

  pool.give_back(filled(2 * kMiB));
  pool.release_all();
  EXPECT_EQ(pool.take(0).capacity(), std::string().capacity());
}

}  // namespace
}  // namespace vq_server::websocket
