/*
 * Turns paths, times and error codes into the text file answers carry. Dates come from day-count
 * arithmetic for the years 1970 to 9999 and from gmtime_r outside that range. Lower-casing uses an
 * ASCII loop unless some byte is 0x80 or above, and ICU's root-locale mapping otherwise. The two
 * path helpers compare components rather than text, so "." and empty components never count.
 */
#include "server/services/files/common.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include "infra/text/utf8.h"

namespace vq_server::services::files {

namespace fs = std::filesystem;

fs::path join_request_path(const fs::path& project_dir, std::string_view request) {
  return project_dir / fs::path(std::string(request));
}

// For "/a/b/" the components are "/", "a", "b" and an empty one, giving "b"; "/" alone leaves only
// the root and yields nothing.
std::optional<std::string> last_name(const fs::path& path) {
  std::optional<fs::path> last;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || *last == path.root_path() || *last == path.root_directory()) return std::nullopt;
  std::string text = last->string();
  if (!vq_infra::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

namespace {

// Two decimal digits of `value` (below 100).
void append_2(std::string& out, unsigned value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

// The date and time of day through gmtime, for seconds outside the years
// 1970 to 9999 (the fast path covers those).
void append_date_time_by_gmtime(std::string& out, std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The proleptic Gregorian date of a day count since 1970-01-01 (days >= 0),
// by the era arithmetic that needs no table and no time-zone lock.
void append_date_time(std::string& out, std::int64_t seconds) {
  constexpr std::int64_t kYear10000 = 253402300800;
  // Negative seconds would wrap the unsigned day arithmetic below, and years past 9999 need more
  // than four digits, so both go to gmtime_r.
  if (seconds < 0 || seconds >= kYear10000) return append_date_time_by_gmtime(out, seconds);
  const std::int64_t days = seconds / 86400;
  const auto in_day = static_cast<unsigned>(seconds % 86400);
  // Counts days from a March 1 in 400-year eras of 146097 days, which puts each leap day at the
  // end of its year. For 0 seconds: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp =
  // 10. That gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const auto year = static_cast<unsigned>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
  append_2(out, year / 100);
  append_2(out, year % 100);
  out += '-';
  append_2(out, month);
  out += '-';
  append_2(out, day);
  out += 'T';
  append_2(out, in_day / 3600);
  out += ':';
  append_2(out, in_day / 60 % 60);
  out += ':';
  append_2(out, in_day % 60);
}

// `value` in decimal, zero-padded to at least `width` digits.
void append_padded(std::string& out, std::uint32_t value, std::size_t width) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  const auto length = static_cast<std::size_t>(r.ptr - buf);
  if (length < width) out.append(width - length, '0');
  out.append(buf, length);
}

}  // namespace

void append_rfc3339_utc(std::string& out, std::int64_t seconds, std::uint32_t nanoseconds) {
  append_date_time(out, seconds);
  if (nanoseconds != 0) {
    out += '.';
    // Picks the shortest exact width: 500000000 ns prints as ".500", 2000 ns as ".000002", and
    // 123456789 ns with all nine digits.
    if (nanoseconds % 1'000'000 == 0) {
      append_padded(out, nanoseconds / 1'000'000, 3);
    } else if (nanoseconds % 1'000 == 0) {
      append_padded(out, nanoseconds / 1'000, 6);
    } else {
      append_padded(out, nanoseconds, 9);
    }
  }
  out += "+00:00";
}

std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds) {
  std::string out;
  append_rfc3339_utc(out, seconds, nanoseconds);
  return out;
}

void append_slashed(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out += text;
  // Starting at `at` rewrites only the appended part and leaves backslashes already in `out`
  // alone.
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '\\', '/');
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  // ASCII maps A to Z one to one, so the copy is lowered in place without a round trip through
  // ICU's UTF-16.
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string os_error_text(int errno_value) {
  char buffer[256];
  // The returned pointer, not `buffer`, is printed, because this form of strerror_r may hand back
  // its own text instead of filling the buffer.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errno_value);
}

std::string os_error_text(const std::error_code& ec) {
  // Only system and generic codes carry an errno value; any other category gives just its own
  // message, with no "(os error N)" suffix.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace vq_server::services::files

namespace vq_server::services::files {

std::optional<std::string> relative_text(const fs::path& path, const fs::path& base) {
  // Each base component must match the next path component, with "." and empty ones skipped on
  // both sides, so a trailing separator on `base` does not break the match.
  auto skipped = [](const fs::path& p) { return p.empty() || p == "."; };
  auto it = path.begin();
  for (const auto& part : base) {
    if (skipped(part)) continue;
    while (it != path.end() && skipped(*it)) ++it;
    if (it == path.end() || *it != part) return std::nullopt;
    ++it;
  }
  std::string out;
  // For path "/p/a/./b" and base "/p/" the rest is "a", "." and "b", which joins as "a/b". A path
  // equal to `base` gives the empty string, not nothing.
  for (; it != path.end(); ++it) {
    if (skipped(*it)) continue;
    if (!out.empty()) out += '/';
    out += it->string();
  }
  return out;
}

}  // namespace vq_server::services::files
