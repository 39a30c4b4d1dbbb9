#include "infra/time/utc_format.h"

#include <ctime>
#include <iterator>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vq_infra::time {

std::string rfc3339_utc(std::chrono::system_clock::time_point t, UtcMark mark, Fraction fraction) {
  using namespace std::chrono;
  // Counted from the calendar, not through gmtime: no C library call, and
  // the same text for any year the clock can hold.
  const auto secs = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day date(days);
  const hh_mm_ss clock(secs - days);
  std::string text;
  text.reserve(40);
  fmt::format_to(std::back_inserter(text), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                 clock.minutes().count(), clock.seconds().count());
  const long long nanos = duration_cast<nanoseconds>(t - secs).count();
  auto out = std::back_inserter(text);
  switch (fraction) {
    case Fraction::Millis: fmt::format_to(out, ".{:03}", nanos / 1000000); break;
    case Fraction::Micros: fmt::format_to(out, ".{:06}", nanos / 1000); break;
    case Fraction::Shortest:
      if (nanos == 0) break;
      if (nanos % 1000000 == 0) fmt::format_to(out, ".{:03}", nanos / 1000000);
      else if (nanos % 1000 == 0) fmt::format_to(out, ".{:06}", nanos / 1000);
      else fmt::format_to(out, ".{:09}", nanos);
      break;
  }
  text += mark == UtcMark::Z ? "Z" : "+00:00";
  return text;
}

std::string format_utc(std::chrono::sys_seconds t, const char* pattern) {
  const std::time_t seconds = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // fmt's own layout of the fields, not strftime's: "%Y" keeps four digits
  // for the years before 1000 as well.
  return fmt::format(fmt::runtime(std::string("{:") + pattern + "}"), utc);
}

std::string format_utc(std::chrono::system_clock::time_point t, const char* pattern) {
  return format_utc(std::chrono::floor<std::chrono::seconds>(t), pattern);
}

}  // namespace vq_infra::time
