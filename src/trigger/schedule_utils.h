#pragma once
// Schedule arithmetic and watch-path checks shared by the task API and the
// trigger engine. Both are pure: no database, no shared state.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_trigger::schedule_utils {

// The next run of a schedule as UTC text "%Y-%m-%dT%H:%M:%S.mmmZ", or nothing
// when the schedule has no further run. Types: "once" (RFC 3339 with offset,
// or a wall-clock "%Y-%m-%dT%H:%M:%S" in the zone), "interval" ("30s", "5m",
// "2h"), "daily" ("HH:MM"), "weekly" ("D:HH:MM", 0 = Monday), "monthly"
// ("DD:HH:MM"). `initial` is false right after a firing; a "once" then has no
// next run. An unknown or empty zone name, or "utc" in any case, means UTC.
// A daily, weekly or monthly time that does not exist on its date (a
// daylight-saving gap, a month without that day) moves to the next date on
// which it does.
std::optional<std::string> compute_next_run(std::string_view schedule_type, std::string_view schedule_value,
                                            bool initial, const std::optional<std::string>& timezone,
                                            std::chrono::system_clock::time_point now);

std::optional<std::string> compute_next_run(std::string_view schedule_type, std::string_view schedule_value,
                                            bool initial, const std::optional<std::string>& timezone);

// A moment to the millisecond. Run times reach the year 9999, far beyond
// what system_clock's nanoseconds hold (April 2262): compare them with
// `run_time_of(now)`, never with a system_clock::time_point, whose common
// type with this one is nanoseconds again.
using RunTime = std::chrono::sys_time<std::chrono::milliseconds>;

inline RunTime run_time_of(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

// A stored next-run text as a moment: RFC 3339 with any offset, or a
// wall-clock "%Y-%m-%dT%H:%M:%S" read as UTC; nothing for other text.
std::optional<RunTime> parse_run_time(std::string_view text);

// The folders a file-watch trigger watches: base / project / each trimmed,
// non-empty entry ("/tmp" as base when none). Errors, per entry in this
// order: "path traversal not allowed: ", "path must be relative: ",
// "coding_project_id required for relative path: " (each + the entry);
// "paths list cannot be empty" when no entry is left.
std::expected<std::vector<std::string>, std::string> resolve_watch_paths(
    const std::vector<std::string>& paths, const std::optional<std::string>& coding_project_id,
    const std::optional<std::string>& projects_base);

// Nothing when the id is one plain path component, else the refusal text. A
// project id is joined under the workspace base, so "..", "." or a separator
// would point outside the project's folder.
std::optional<std::string> check_project_id(std::string_view coding_project_id);

}  // namespace vq_trigger::schedule_utils
