// The server sizes its loops and pools by the processors it may use: under
// taskset or a cpuset the machine's count would stack several threads on each.
#include "infra/platform/processors.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace {

TEST(UsableProcessors, FollowsTheAffinityNotTheMachine) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = vq_infra::platform::usable_processors();
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(vq_infra::platform::usable_processors(), static_cast<unsigned>(CPU_COUNT(&before)));
}

}  // namespace
