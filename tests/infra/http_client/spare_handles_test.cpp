#include "infra/http_client/spare_handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vq_infra::http_client {
namespace {

// A burst of transfers that end together leaves only a few handles behind,
// and those are handed out again before any new one is made.
TEST(SpareHandles, ABurstLeavesOnlyAFewHandlesForReuse) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  SpareHandles spare;
  std::vector<CURL*> burst(200);
  for (CURL*& easy : burst) {
    easy = spare.take();
    ASSERT_NE(easy, nullptr);
  }
  EXPECT_EQ(spare.kept(), 0u);
  for (CURL* easy : burst) spare.give_back(easy);
  const std::size_t kept = spare.kept();
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept, 16u);

  // The first handles given back were kept; the rest were freed.
  CURL* again = spare.take();
  EXPECT_NE(std::find(burst.begin(), burst.begin() + static_cast<std::ptrdiff_t>(kept), again),
            burst.begin() + static_cast<std::ptrdiff_t>(kept));
  EXPECT_EQ(spare.kept(), kept - 1);
  spare.give_back(again);
}

}  // namespace
}  // namespace vq_infra::http_client
