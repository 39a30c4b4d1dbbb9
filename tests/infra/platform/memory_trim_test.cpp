#include "infra/platform/memory_trim.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

namespace vq_infra::platform {
namespace {

TEST(MemoryTrim, OnePassWaitsAtATimeAndALoopStoppedBeforeItRanDoesNotEndTheTrims) {
  {
    boost::asio::io_context stopped;
    ASSERT_TRUE(trim_allocator_soon(stopped.get_executor()));
    EXPECT_FALSE(trim_allocator_soon(stopped.get_executor()));
  }  // the loop goes with its wait unrun
  boost::asio::io_context loop;
  ASSERT_TRUE(trim_allocator_soon(loop.get_executor()));
  loop.run();  // the wait ends and the pass goes to the blocking pool
  bool again = false;
  for (int i = 0; i < 200 && !again; ++i) {
    again = trim_allocator_soon(loop.get_executor());
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace vq_infra::platform
