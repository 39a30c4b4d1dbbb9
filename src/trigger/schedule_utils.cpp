/*
 * Turns a task's schedule into its next run time as UTC text, and checks the paths a file-watch
 * trigger may watch. compute_next_run looks up the zone once, then hands the value to a per-type
 * helper. The calendar helpers walk forward day by day, week by week or month by month from today
 * in that zone. They map each wall-clock candidate to a moment with to_sys and return the first
 * that exists. Text comes in through strict number and date parsers that take no partial match.
 * Every result leaves through format_utc, which refuses years outside 0 to 9999.
 */
#include "trigger/schedule_utils.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>

namespace vq_trigger::schedule_utils {

namespace {

using namespace std::chrono;
using Millis = RunTime;

// How far ahead a missing day or a skipped hour may push a schedule before it
// counts as having no next run (a month with day 31 comes within 12 months,
// a day without a DST gap within two).
constexpr int kMaxDaysAhead = 7;
constexpr int kMaxMonthsAhead = 24;

// Accepts an optional '+' followed by digits filling the whole text. from_chars rejects '-' and
// values past 2^32-1, so "12x", "-1" and "4294967296" all give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The magnitude is read unsigned so that the most negative value fits. "-9223372036854775808" has
// magnitude kMax + 1, which is allowed only with the minus sign, and 0 - magnitude wraps to
// exactly INT64_MIN.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative && magnitude > kMax) return std::nullopt;
  if (negative && magnitude > kMax + 1) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Keeps the text at four-digit years. date::format prints a millisecond time point with three
// fractional digits, as in "2030-01-02T03:04:05.000Z".
std::optional<std::string> format_utc(Millis t) {
  const auto day = floor<days>(t);
  const date::year_month_day ymd(day);
  if (ymd.year() < date::year(0) || ymd.year() > date::year(9999)) return std::nullopt;
  return date::format("%Y-%m-%dT%H:%M:%SZ", t);
}

// The zone, or nothing for UTC.
const date::time_zone* find_zone(const std::optional<std::string>& name) {
  // Only the comparison with "utc" ignores case; locate_zone gets the name as given. Its throw on
  // an unknown name is caught and turns into UTC.
  if (!name || name->empty()) return nullptr;
  std::string lower = *name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "utc") return nullptr;
  try {
    return date::locate_zone(*name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The earliest moment showing this wall-clock time, or nothing in a gap.
std::optional<sys_seconds> to_sys(const date::time_zone* zone, date::local_seconds local) {
  if (zone == nullptr) return sys_seconds{local.time_since_epoch()};
  const auto info = zone->get_info(local);
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  // Subtracting the offset turns local fields into UTC: 09:00 at +02:00 is 07:00 UTC.
  return sys_seconds{local.time_since_epoch()} - info.first.offset;
}

date::local_days today_in(const date::time_zone* zone, system_clock::time_point now) {
  const auto now_s = floor<seconds>(now);
  // Without a zone, today is the UTC date of `now`.
  if (zone == nullptr) return date::local_days{floor<days>(now_s).time_since_epoch()};
  return floor<days>(zone->to_local(now_s));
}

struct HourMinute {
  std::uint32_t hour = 0, minute = 0;
};

// Each part must be 0 to 23 or 0 to 59, but no width is required, so "9:5" reads as 09:05.
std::optional<HourMinute> parse_hm(std::string_view hh, std::string_view mm) {
  auto h = parse_u32(hh);
  auto m = parse_u32(mm);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return HourMinute{*h, *m};
}

date::local_seconds at(date::local_days day, HourMinute hm) {
  return day + hours(hm.hour) + minutes(hm.minute);
}

std::optional<std::string> next_daily(std::string_view value, const date::time_zone* zone,
                                      system_clock::time_point now) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hm = parse_hm(value.substr(0, colon), value.substr(colon + 1));
  if (!hm) return std::nullopt;
  const auto today = today_in(zone, now);
  // Tries eight dates, today through a week ahead. "09:30" asked at 10:00 local skips today's past
  // slot and returns tomorrow's. A date whose 09:30 falls in a gap is passed over.
  for (int ahead = 0; ahead <= kMaxDaysAhead; ++ahead) {
    auto moment = to_sys(zone, at(today + days(ahead), *hm));
    if (moment && *moment > now) return format_utc(*moment);
  }
  return std::nullopt;
}

std::optional<std::string> next_weekly(std::string_view value, const date::time_zone* zone,
                                       system_clock::time_point now) {
  const auto first = value.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = value.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto weekday = parse_u32(value.substr(0, first));
  auto hm = parse_hm(value.substr(first + 1, second - first - 1), value.substr(second + 1));
  if (!weekday || *weekday > 6 || !hm) return std::nullopt;
  const auto today = today_in(zone, now);
  // c_encoding counts from Sunday as 0; adding 6 modulo 7 makes Monday 0 and Sunday 6, matching
  // the value's numbering.
  const unsigned w = (date::weekday(today).c_encoding() + 6) % 7;  // 0 = Monday
  // `ahead` is 1 to 7, never 0. Asking for Wednesday (2) on a Friday (4) gives 7 - 4 + 2 = 5 days.
  // The same weekday as today gives a full week, so today's date is never chosen.
  const unsigned ahead = *weekday > w ? *weekday - w : 7 - w + *weekday;
  // A candidate that falls in a gap moves one week on, at most four times.
  for (int week = 0; week < 4; ++week) {
    auto moment = to_sys(zone, at(today + days(ahead + 7 * week), *hm));
    if (moment) return format_utc(*moment);
  }
  return std::nullopt;
}

std::optional<std::string> next_monthly(std::string_view value, const date::time_zone* zone,
                                        system_clock::time_point now) {
  const auto first = value.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = value.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto day = parse_u32(value.substr(0, first));
  auto hm = parse_hm(value.substr(first + 1, second - first - 1), value.substr(second + 1));
  // Day 31 is allowed here; months lacking it are dropped by ok() below.
  if (!day || *day < 1 || *day > 31 || !hm) return std::nullopt;
  const date::year_month_day today(today_in(zone, now));
  date::year_month month = today.year() / today.month();
  // Checks this month and the next 24 at most. "31:08:00" asked in April skips April 31 and lands
  // on May 31. This month's date counts only while its time is still ahead.
  for (int step = 0; step <= kMaxMonthsAhead; ++step, month += date::months(1)) {
    const date::year_month_day candidate = month / date::day(*day);
    if (!candidate.ok()) continue;
    auto moment = to_sys(zone, at(date::local_days(candidate), *hm));
    if (moment && *moment > now) return format_utc(*moment);
  }
  return std::nullopt;
}

std::optional<std::string> next_interval(std::string_view value, system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  std::int64_t unit = 0;
  switch (value.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    default: return std::nullopt;
  }
  // The amount may carry a sign and any number of digits; "5m" reads 5 with unit 60.
  auto amount = parse_i64(value.substr(0, value.size() - 1));
  if (!amount) return std::nullopt;
  // Bounds the seconds so that secs * 1000 below cannot overflow.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  std::int64_t secs = 0;
  if (__builtin_mul_overflow(*amount, unit, &secs) || secs > kMaxSeconds || secs < -kMaxSeconds)
    return std::nullopt;
  const auto base = time_point_cast<milliseconds>(now).time_since_epoch().count();
  std::int64_t total = 0;
  // Adds in milliseconds: "5m" gives now + 300000 ms. An overflow yields nothing instead of a
  // wrapped time.
  if (__builtin_add_overflow(base, secs * 1000, &total)) return std::nullopt;
  return format_utc(Millis{milliseconds(total)});
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  // Empty text does not count as all digits.
  return !s.empty();
}

// "YYYY-MM-DDTHH:MM:SS" at the front of `text`, as local fields.
std::optional<date::local_seconds> parse_wall_clock(std::string_view text) {
  // Uses fixed positions, as in "2030-01-02T03:04:05", with separators at 4, 7, 10, 13 and 16. A
  // lowercase 't' is also taken.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto part = [&](std::size_t at, std::size_t n) -> std::optional<std::uint32_t> {
    auto s = text.substr(at, n);
    // all_digits runs first because parse_u32 alone would take a leading '+'.
    return all_digits(s) ? parse_u32(s) : std::nullopt;
  };
  auto y = part(0, 4), mo = part(5, 2), d = part(8, 2), h = part(11, 2), mi = part(14, 2), s = part(17, 2);
  // A seconds field of 60 is allowed and carries into the next minute.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const date::year_month_day ymd{date::year(static_cast<int>(*y)), date::month(*mo), date::day(*d)};
  // ok() rejects dates such as February 30 or month 13.
  if (!ymd.ok()) return std::nullopt;
  return date::local_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s);
}

// An RFC 3339 date-time with an offset (Z, or +HH:MM / -HH:MM), fraction allowed.
std::optional<Millis> parse_rfc3339(std::string_view text) {
  auto local = parse_wall_clock(text);
  if (!local) return std::nullopt;
  std::string_view rest = text.substr(19);
  milliseconds fraction{0};
  if (!rest.empty() && rest.front() == '.') {
    std::size_t n = 1;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
    if (n == 1) return std::nullopt;
    std::string digits(rest.substr(1, n - 1));
    // Fractions are padded or cut to three digits: ".5" is 500 ms and ".123456" is 123 ms.
    digits.resize(3, '0');  // cut, not rounded
    fraction = milliseconds(std::stoi(digits.substr(0, 3)));
    rest.remove_prefix(n);
  }
  minutes offset{0};
  // "Z" adds no offset. An empty suffix or any other suffix fails, so a bare wall-clock text is
  // never taken here.
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
             all_digits(rest.substr(1, 2)) && all_digits(rest.substr(4, 2))) {
    const int oh = std::stoi(std::string(rest.substr(1, 2)));
    const int om = std::stoi(std::string(rest.substr(4, 2)));
    if (oh > 23 || om > 59) return std::nullopt;
    // "-05:30" gives -330 minutes, and subtracting that moves local 10:00 to 15:30 UTC.
    offset = minutes(oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return Millis{local->time_since_epoch() - offset + fraction};
}

std::optional<std::string> next_once(std::string_view value, bool initial, const date::time_zone* zone) {
  // After a firing, a "once" schedule has no next run.
  if (!initial) return std::nullopt;
  if (auto moment = parse_rfc3339(value)) return format_utc(*moment);
  // Exactly 19 characters means a wall clock with nothing after it, read in the schedule's zone.
  // If it falls in a gap, its fields are read as UTC instead.
  if (value.size() == 19) {
    if (auto local = parse_wall_clock(value)) {
      auto moment = to_sys(zone, *local);
      return format_utc(Millis{moment ? moment->time_since_epoch() : local->time_since_epoch()});
    }
  }
  // Free text has no moment a scheduler could wait for.
  return std::nullopt;
}

}  // namespace

// Unlike next_once, this reads a bare wall clock as UTC, with no zone.
std::optional<RunTime> parse_run_time(std::string_view text) {
  if (auto moment = parse_rfc3339(text)) return *moment;
  if (text.size() == 19) {
    if (auto local = parse_wall_clock(text)) return RunTime{local->time_since_epoch()};
  }
  return std::nullopt;
}

std::optional<std::string> compute_next_run(std::string_view schedule_type, std::string_view schedule_value,
                                            bool initial, const std::optional<std::string>& timezone,
                                            system_clock::time_point now) {
  // The zone is looked up even for types that ignore it.
  const date::time_zone* zone = find_zone(timezone);
  if (schedule_type == "once") return next_once(schedule_value, initial, zone);
  if (schedule_type == "interval") return next_interval(schedule_value, now);
  if (schedule_type == "daily") return next_daily(schedule_value, zone, now);
  if (schedule_type == "weekly") return next_weekly(schedule_value, zone, now);
  if (schedule_type == "monthly") return next_monthly(schedule_value, zone, now);
  // Any other type, file_watch included, has no next run.
  return std::nullopt;
}

std::optional<std::string> compute_next_run(std::string_view schedule_type, std::string_view schedule_value,
                                            bool initial, const std::optional<std::string>& timezone) {
  // Reads the system clock; the overload that takes `now` lets a caller fix the moment.
  return compute_next_run(schedule_type, schedule_value, initial, timezone, system_clock::now());
}

std::optional<std::string> check_project_id(std::string_view id) {
  // A NUL byte is refused along with both separators.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos || id.find('\0') != std::string_view::npos)
    return "coding_project_id must be a single path component: " + std::string(id);
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> resolve_watch_paths(
    const std::vector<std::string>& paths, const std::optional<std::string>& coding_project_id,
    const std::optional<std::string>& projects_base) {
  namespace fs = std::filesystem;
  const std::string base = projects_base.value_or("/tmp");
  std::vector<std::string> resolved;
  for (const auto& entry : paths) {
    const auto begin = entry.find_first_not_of(" \t\r\n\v\f");
    // Entries of only white space are skipped, not refused.
    if (begin == std::string::npos) continue;
    const auto end = entry.find_last_not_of(" \t\r\n\v\f");
    const std::string trimmed = entry.substr(begin, end - begin + 1);
    // Any ".." in the text is refused, even inside a name like "a..b", and this check comes before
    // the absolute-path check.
    if (trimmed.find("..") != std::string::npos) return std::unexpected("path traversal not allowed: " + trimmed);
    if (fs::path(trimmed).is_absolute()) return std::unexpected("path must be relative: " + trimmed);
    // The project id is required and checked once per relative entry; when no entry is left, it is
    // never looked at.
    if (!coding_project_id) return std::unexpected("coding_project_id required for relative path: " + trimmed);
    if (auto refused = check_project_id(*coding_project_id)) return std::unexpected(*refused);
    resolved.push_back((fs::path(base) / *coding_project_id / trimmed).string());
  }
  if (resolved.empty()) return std::unexpected(std::string("paths list cannot be empty"));
  return resolved;
}

}  // namespace vq_trigger::schedule_utils
