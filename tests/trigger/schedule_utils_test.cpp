/*
 * Checks two helpers from schedule_utils. compute_next_run takes a schedule type, its value text,
 * whether this is the initial run, an optional time zone name and the current time. It returns the
 * next run as UTC text with milliseconds, or nothing when the value is refused or no run is left.
 * resolve_watch_paths turns a file watch's paths into absolute paths under a base folder and
 * project id, or returns an error text. Both are tested with tables, with now read from UTC text
 * by at.
 */
#include "trigger/schedule_utils.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <sstream>

namespace su = vq_trigger::schedule_utils;
using Clock = std::chrono::system_clock;

namespace {

// Parses at millisecond precision, so a fraction such as .999 is kept; a parse failure is reported
// together with the text.
Clock::time_point at(const std::string& utc) {
  std::istringstream in(utc);
  date::sys_time<std::chrono::milliseconds> t;
  in >> date::parse("%Y-%m-%dT%H:%M:%SZ", t);
  EXPECT_FALSE(in.fail()) << utc;
  return t;
}

struct Case {
  const char* type;
  const char* value;
  const char* zone;  // nullptr: none
  const char* now;
  const char* expected;  // nullptr: no next run
  // false asks for a run after the first one; a once schedule then has none.
  bool initial = true;
};

}  // namespace

TEST(ComputeNextRun, FormsZonesAndEdges) {
  // Daily values accept unpadded numbers and a leading plus, but not a leading space or a seconds
  // part. Zone names that are unknown or wrongly cased give the plain UTC answer, as Mars/Olympus
  // and asia/shanghai do. In New York, 05:00Z on 8 March is midnight EST, and 09:00 EDT that day
  // is 13:00Z. On 1 November, 04:00Z is midnight EDT, and the first 01:30 is 05:30Z. Weekly 6 is
  // Sunday: 23:59 in Shanghai on 18 January is 15:59Z.
  const Case cases[] = {
      // daily: strictly later than now, else tomorrow
      {"daily", "09:00", nullptr, "2026-01-16T08:59:59.999Z", "2026-01-16T09:00:00.000Z"},
      {"daily", "09:00", nullptr, "2026-01-16T09:00:00.000Z", "2026-01-17T09:00:00.000Z"},
      {"daily", "09:00", "UTC", "2026-01-16T09:00:00.001Z", "2026-01-17T09:00:00.000Z"},
      {"daily", "9:5", nullptr, "2026-01-16T00:00:00.000Z", "2026-01-16T09:05:00.000Z"},
      {"daily", "+9:+5", "utc", "2026-01-16T00:00:00.000Z", "2026-01-16T09:05:00.000Z"},
      {"daily", "24:00", nullptr, "2026-01-16T00:00:00.000Z", nullptr},
      {"daily", "23:60", nullptr, "2026-01-16T00:00:00.000Z", nullptr},
      {"daily", "09:00:00", nullptr, "2026-01-16T00:00:00.000Z", nullptr},
      {"daily", " 09:00", nullptr, "2026-01-16T00:00:00.000Z", nullptr},
      {"daily", "0900", nullptr, "2026-01-16T00:00:00.000Z", nullptr},
      // New York: 02:30 is skipped on 8 March 2026, so the next day's 02:30 EDT
      {"daily", "02:30", "America/New_York", "2026-03-08T05:00:00.000Z", "2026-03-09T06:30:00.000Z"},
      {"daily", "09:00", "America/New_York", "2026-03-08T05:00:00.000Z", "2026-03-08T13:00:00.000Z"},
      // 01:30 happens twice on 1 November 2026: the first (EDT) one
      {"daily", "01:30", "America/New_York", "2026-11-01T04:00:00.000Z", "2026-11-01T05:30:00.000Z"},
      // Shanghai's wall clock is UTC+8 all year; its "today" starts at 16:00Z
      {"daily", "07:00", "Asia/Shanghai", "2026-01-16T22:00:00.000Z", "2026-01-16T23:00:00.000Z"},
      {"daily", "09:00", "asia/shanghai", "2026-01-16T00:00:00.000Z", "2026-01-16T09:00:00.000Z"},
      {"daily", "09:00", "Mars/Olympus", "2026-01-16T00:00:00.000Z", "2026-01-16T09:00:00.000Z"},
      // weekly: 0 is Monday; the same weekday means next week
      {"weekly", "0:09:00", nullptr, "2026-01-12T08:00:00.000Z", "2026-01-19T09:00:00.000Z"},
      {"weekly", "0:09:00", nullptr, "2026-01-18T23:00:00.000Z", "2026-01-19T09:00:00.000Z"},
      {"weekly", "6:23:59", "Asia/Shanghai", "2026-01-12T00:00:00.000Z", "2026-01-18T15:59:00.000Z"},
      {"weekly", "7:09:00", nullptr, "2026-01-12T08:00:00.000Z", nullptr},
      {"weekly", "1:09:00:00", nullptr, "2026-01-12T08:00:00.000Z", nullptr},
      // monthly: a month without the day moves to the next month that has it
      {"monthly", "15:09:00", nullptr, "2026-12-15T10:00:00.000Z", "2027-01-15T09:00:00.000Z"},
      {"monthly", "15:09:00", nullptr, "2026-12-15T08:00:00.000Z", "2026-12-15T09:00:00.000Z"},
      {"monthly", "31:09:00", nullptr, "2026-04-10T00:00:00.000Z", "2026-05-31T09:00:00.000Z"},
      {"monthly", "31:09:00", nullptr, "2026-01-31T10:00:00.000Z", "2026-03-31T09:00:00.000Z"},
      {"monthly", "0:09:00", nullptr, "2026-01-01T00:00:00.000Z", nullptr},
      {"monthly", "32:09:00", nullptr, "2026-01-01T00:00:00.000Z", nullptr},
      // interval keeps now's milliseconds
      {"interval", "30s", nullptr, "2026-01-16T10:00:00.123Z", "2026-01-16T10:00:30.123Z"},
      {"interval", "5m", nullptr, "2026-01-16T10:00:00.123Z", "2026-01-16T10:05:00.123Z"},
      {"interval", "2h", nullptr, "2026-01-16T10:00:00.123Z", "2026-01-16T12:00:00.123Z"},
      {"interval", "-5m", nullptr, "2026-01-16T10:00:00.123Z", "2026-01-16T09:55:00.123Z"},
      {"interval", "0s", nullptr, "2026-01-16T10:00:00.123Z", "2026-01-16T10:00:00.123Z"},
      {"interval", "5", nullptr, "2026-01-16T10:00:00.000Z", nullptr},
      {"interval", "5M", nullptr, "2026-01-16T10:00:00.000Z", nullptr},
      {"interval", "5 m", nullptr, "2026-01-16T10:00:00.000Z", nullptr},
      {"interval", "1d", nullptr, "2026-01-16T10:00:00.000Z", nullptr},
      {"interval", "5min", nullptr, "2026-01-16T10:00:00.000Z", nullptr},
      {"interval", "10ms", nullptr, "2026-01-16T10:00:00.000Z", nullptr},
      {"interval", "9223372036854775807h", nullptr, "2026-01-16T10:00:00.000Z", nullptr},
      // once: an offset wins over the zone; a wall-clock time is in the zone
      {"once", "2026-01-16T15:30:00+08:00", "America/New_York", "2026-02-01T00:00:00.000Z", "2026-01-16T07:30:00.000Z"},
      {"once", "2026-01-16T15:30:00.123456+08:00", nullptr, "2026-02-01T00:00:00.000Z", "2026-01-16T07:30:00.123Z"},
      {"once", "2026-01-16T15:30:00Z", nullptr, "2026-01-01T00:00:00.000Z", "2026-01-16T15:30:00.000Z"},
      {"once", "2026-01-16T15:30:00", "Asia/Shanghai", "2026-01-01T00:00:00.000Z", "2026-01-16T07:30:00.000Z"},
      {"once", "2026-01-16T15:30:00", nullptr, "2026-01-01T00:00:00.000Z", "2026-01-16T15:30:00.000Z"},
      {"once", "2026-03-08T02:30:00", "America/New_York", "2026-01-01T00:00:00.000Z", "2026-03-08T02:30:00.000Z"},
      {"once", "next monday", nullptr, "2026-01-01T00:00:00.000Z", nullptr},
      {"once", "2026-01-16T15:30:00+08:00", nullptr, "2026-01-01T00:00:00.000Z", nullptr, false},
      {"cron", "* * * * *", nullptr, "2026-01-01T00:00:00.000Z", nullptr},
  };
  // Monthly day 31 skips short months, so 31 January after 09:00 leads to 31 March. Interval
  // accepts only lowercase s, m or h with no space; negative and zero amounts are accepted and
  // give a time at or before now, while an amount that overflows is refused. A once time is
  // returned even when it is already past, and a fraction beyond milliseconds is cut to
  // milliseconds. The wall time New York skips on 8 March comes back with the same digits in UTC.
  // cron gets no run.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value + " zone=" + (c.zone ? c.zone : "-") + " now=" + c.now);
    // A null zone becomes nullopt rather than a string.
    const auto zone = c.zone ? std::optional<std::string>(c.zone) : std::nullopt;
    const auto got = su::compute_next_run(c.type, c.value, c.initial, zone, at(c.now));
    if (c.expected == nullptr) {
      // nullopt covers both a refused value and a schedule with no next run.
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.expected));
    }
  }
}

TEST(ResolveWatchPaths, JoinsUnderProjectAndRefusesEscapes) {
  // Entries are trimmed and blank ones dropped before base, project and path are joined: "  src "
  // becomes /w/p1/src.
  auto ok = su::resolve_watch_paths({"  src ", "", " docs"}, "p1", "/w");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::string>{"/w/p1/src", "/w/p1/docs"}));
  // Without a base folder, /tmp is used.
  EXPECT_EQ(su::resolve_watch_paths({"src"}, "p1", std::nullopt).value(), std::vector<std::string>{"/tmp/p1/src"});

  const struct {
    std::vector<std::string> paths;
    std::optional<std::string> project;
    const char* error;
  } refused[] = {
      {{"src"}, std::nullopt, "coding_project_id required for relative path: src"},
      {{"../x"}, "p1", "path traversal not allowed: ../x"},
      {{"a..b"}, "p1", "path traversal not allowed: a..b"},
      {{"/etc"}, "p1", "path must be relative: /etc"},
      {{"  "}, "p1", "paths list cannot be empty"},
      {{}, "p1", "paths list cannot be empty"},
      {{"src"}, "..", "coding_project_id must be a single path component: .."},
      {{"src"}, "a/b", "coding_project_id must be a single path component: a/b"},
  };
  // Any .. in a path is refused, even inside a name such as a..b. The project id must be a single
  // component, and a list holding only blanks counts as empty.
  for (const auto& r : refused) {
    auto got = su::resolve_watch_paths(r.paths, r.project, "/w");
    ASSERT_FALSE(got.has_value()) << r.error;
    EXPECT_EQ(got.error(), r.error);
  }
}
