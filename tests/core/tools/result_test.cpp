/*
 * Checks how a ToolResult becomes JSON. The compact form leaves out a null result and display
 * field, while the full form keeps them as nulls in a fixed key order. Builders replace earlier
 * values. Timestamps come in a six-digit form ending in +00:00 and an RFC 3339 form ending in Z,
 * and both are checked under a shifted local zone. List conversion is checked for order, left-out
 * fields and a non-finite execution time.
 */
#include "core/tools/result.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/scoped_env.h"

using namespace vq_core::tools;
using namespace std::chrono;

namespace {
// Joins whole seconds and a nanosecond remainder into one nanosecond count, e.g. at(1740816930,
// 250'000'000) is 1740816930250000000 ns.
Timestamp at(long long secs, long long nanos) {
  return Timestamp(nanoseconds(secs * 1'000'000'000LL + nanos));
}
}  // namespace

TEST(ToolResultJson, ErrorRecordInBothForms) {
  auto r = ToolResult::make_error("c1", "bad");
  auto compact = r.to_compact_json();
  EXPECT_FALSE(compact.contains("result"));
  EXPECT_FALSE(compact.contains("display_to_user"));
  EXPECT_EQ(compact["metadata"], Json::object());
  EXPECT_EQ(compact["execution_time"], 0.0);
  auto full = r.to_full_json();
  EXPECT_TRUE(full["result"].is_null());
  EXPECT_TRUE(full["display_to_user"].is_null());
  std::vector<std::string> keys;
  // The expected key list is not alphabetical, so this passes only if the full JSON keeps the
  // order in which the keys were inserted.
  for (auto it = full.begin(); it != full.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"call_id", "success", "result", "error", "execution_time",
                                             "display_to_user", "metadata", "timestamp"}));
}

TEST(ToolResultJson, BuildersReplaceOlderValues) {
  auto r = ToolResult::make_success("c", 1).with_display("a").with_display("b");
  // Setting one metadata key twice leaves a single entry holding the second value, even though its
  // type changes from bool to object.
  r = std::move(r).with_metadata("cancelled", true).with_metadata("cancelled", Json{{"reason", "x"}});
  EXPECT_EQ(*r.display_to_user, "b");
  EXPECT_EQ(r.metadata.size(), 1u);
  EXPECT_EQ(r.metadata["cancelled"]["reason"], "x");
}

TEST(ToolResultJson, TimestampLayouts) {
  struct Case {
    long long nanos;
    const char* full;
    const char* compact;
  };
  // Only the fraction varies. The full form always truncates to six digits, so 123456789 ns prints
  // .123456. The compact form drops a zero fraction and otherwise uses the shortest of three, six
  // or nine digits that holds it exactly, so 250000000 prints .250.
  const Case cases[] = {
      {0, "2025-03-01T08:15:30.000000+00:00", "2025-03-01T08:15:30Z"},
      {250'000'000, "2025-03-01T08:15:30.250000+00:00", "2025-03-01T08:15:30.250Z"},
      {123'456'000, "2025-03-01T08:15:30.123456+00:00", "2025-03-01T08:15:30.123456Z"},
      {123'456'789, "2025-03-01T08:15:30.123456+00:00", "2025-03-01T08:15:30.123456789Z"},
  };
  for (const auto& c : cases) {
    auto t = at(1740816930, c.nanos);
    EXPECT_EQ(format_timestamp_micros(t), c.full);
    EXPECT_EQ(format_timestamp_rfc3339(t), c.compact);
  }
}

TEST(ToolResultJson, TimestampsAreUtcWhateverTheLocalZone) {
  const auto t = at(1740816930, 250'000'000);
  std::string compact, full;
  {
    vq_test::ScopedEnv env;
    env.set("TZ", "JST-9");  // nine hours east of UTC, no summer time
    ::tzset();
    compact = format_timestamp_rfc3339(t);
    full = format_timestamp_micros(t);
  }
  ::tzset();
  EXPECT_EQ(compact, "2025-03-01T08:15:30.250Z");
  EXPECT_EQ(full, "2025-03-01T08:15:30.250000+00:00");
}

TEST(ToolResultJson, ListConversionAndNonFiniteTime) {
  auto ok = ToolResult::make_success("a", Json{{"x", 1}});
  auto bad = ToolResult::make_error("b", "e");
  // Infinity has no JSON number form, and the list output shows it as null.
  bad.execution_time = std::numeric_limits<double>::infinity();
  auto arr = tool_results_to_json({ok, bad});
  ASSERT_EQ(arr.size(), 2u);
  // A success record in compact form has no error key at all.
  EXPECT_FALSE(arr[0].contains("error"));
  EXPECT_EQ(arr[0]["result"]["x"], 1);
  EXPECT_TRUE(arr[1]["execution_time"].is_null());
  EXPECT_EQ(tool_results_to_json({}), Json::array());
}
