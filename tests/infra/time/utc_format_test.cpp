/*
 * Checks UTC formatting while ScopedTimeZone sets a local zone away from UTC. rfc3339_utc is
 * tested with offset and Z marks and with trimmed or fixed-width fractions, and format_utc with
 * strftime-style patterns; at builds a time point from seconds plus nanoseconds.
 */
#include "infra/time/utc_format.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/scoped_time_zone.h"

namespace {

using vq_infra::time::format_utc;
using vq_infra::time::Fraction;
using vq_infra::time::rfc3339_utc;
using vq_infra::time::UtcMark;

std::chrono::system_clock::time_point at(long long seconds, long long nanos = 0) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// 2025-03-01T20:15:30Z: already the next day in Shanghai, so local time would
// show in the date as well as the hour.
constexpr long long kEvening = 1740860130;

TEST(UtcFormat, Rfc3339KeepsOnlyTheFractionThatIsThere) {
  vq_test::ScopedTimeZone zone;
  // A zero offset would let local-time output pass by accident, so the zone must differ from UTC.
  ASSERT_NE(zone.offset_seconds(), 0);
  struct Case {
    long long seconds, nanos;
    const char* offset;
    const char* z;
  } cases[] = {
      {kEvening, 0, "2025-03-01T20:15:30+00:00", "2025-03-01T20:15:30Z"},
      {kEvening, 250'000'000, "2025-03-01T20:15:30.250+00:00", "2025-03-01T20:15:30.250Z"},
      {kEvening, 123'456'000, "2025-03-01T20:15:30.123456+00:00", "2025-03-01T20:15:30.123456Z"},
      {kEvening, 123'456'789, "2025-03-01T20:15:30.123456789+00:00", "2025-03-01T20:15:30.123456789Z"},
      // Before 1970 the fraction still counts forward from the whole second.
      {-1, 500'000'000, "1969-12-31T23:59:59.500+00:00", "1969-12-31T23:59:59.500Z"},
      {4102444800, 1'000, "2100-01-01T00:00:00.000001+00:00", "2100-01-01T00:00:00.000001Z"},
  };
  // By default only the needed group of digits is kept: 250'000'000 ns gives .250, 123'456'000
  // gives .123456, and all nine digits appear only when the nanoseconds use them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(rfc3339_utc(at(c.seconds, c.nanos)), c.offset);
    EXPECT_EQ(rfc3339_utc(at(c.seconds, c.nanos), UtcMark::Z), c.z);
  }
}

TEST(UtcFormat, FixedFractionsAreCutToTheirWidth) {
  vq_test::ScopedTimeZone zone;
  struct Case {
    long long nanos;
    const char* millis;
    const char* micros;
  } cases[] = {
      {0, "2025-03-01T20:15:30.000Z", "2025-03-01T20:15:30.000000+00:00"},
      {999'999'999, "2025-03-01T20:15:30.999Z", "2025-03-01T20:15:30.999999+00:00"},
      {1'500, "2025-03-01T20:15:30.000Z", "2025-03-01T20:15:30.000001+00:00"},
  };
  for (const auto& c : cases) {
    // Fixed widths cut instead of rounding: 999'999'999 ns gives .999 and .999999, and 1'500 ns
    // gives .000 and .000001.
    EXPECT_EQ(rfc3339_utc(at(kEvening, c.nanos), UtcMark::Z, Fraction::Millis), c.millis);
    EXPECT_EQ(rfc3339_utc(at(kEvening, c.nanos), UtcMark::Offset, Fraction::Micros), c.micros);
  }
}

TEST(UtcFormat, PatternsReadTheUtcCalendarWhateverTheLocalZone) {
  vq_test::ScopedTimeZone zone;
  ASSERT_NE(zone.offset_seconds(), 0);
  const auto t = at(kEvening, 999'000'000);
  struct Case {
    const char* pattern;
    const char* text;
  } cases[] = {
      {"%Y%m%dT%H%M%SZ", "20250301T201530Z"},
      {"%Y%m%d_%H%M%S", "20250301_201530"},
      {"%Y-%m-%d %H:%M:%S", "2025-03-01 20:15:30"},
      {"%Y-%m-%d", "2025-03-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc(t, c.pattern), c.text) << c.pattern;
  // Whole seconds reach the first and the last years of four digits.
  const auto day_one = std::chrono::sys_seconds(std::chrono::seconds(-62135596800));
  EXPECT_EQ(format_utc(day_one, "%Y-%m-%d %H:%M:%S"), "0001-01-01 00:00:00");
  EXPECT_EQ(format_utc(std::chrono::sys_seconds(std::chrono::seconds(253402300799)), "%Y-%m-%d %H:%M:%S"),
            "9999-12-31 23:59:59");
  // Patterns show whole seconds, taken by flooring: -5 s plus 999'999'999 ns is -4.000000001 s,
  // which floors to second 55 of the last minute.
  EXPECT_EQ(format_utc(at(-5, 999'999'999), "%Y-%m-%d %H:%M:%S"), "1969-12-31 23:59:55");
}

}  // namespace
