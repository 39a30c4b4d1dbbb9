#include "core/llm/request_logger/records.h"

#include "core/conversation/models.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vq_core::llm {

namespace {

// Writes `value` as `width` digits, zero-padded, and answers the end.
char* put_digits(char* out, long long value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  return out + width;
}

}  // namespace

// Written digit by digit: two of these go with every logged call, and going
// through the general formatter cost more than the rows' other fields.
std::string log_time_text(LogTime time) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(time);
  const auto day_start = floor<days>(secs);
  const year_month_day date(day_start);
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) {
    std::string text = vq_core::tools::format_timestamp_rfc3339(time);
    text.pop_back();  // the "Z"
    return text + "+00:00";
  }
  const hh_mm_ss clock(secs - day_start);
  char text[40];
  char* p = put_digits(text, year, 4);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(date.month()), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(date.day()), 2);
  *p++ = 'T';
  p = put_digits(p, clock.hours().count(), 2);
  *p++ = ':';
  p = put_digits(p, clock.minutes().count(), 2);
  *p++ = ':';
  p = put_digits(p, clock.seconds().count(), 2);
  // The fraction in the fewest of 3, 6 or 9 digits that hold it exactly.
  if (const long long nanos = duration_cast<nanoseconds>(time - secs).count(); nanos != 0) {
    *p++ = '.';
    if (nanos % 1'000'000 == 0) p = put_digits(p, nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0) p = put_digits(p, nanos / 1'000, 6);
    else p = put_digits(p, nanos, 9);
  }
  for (char c : std::string_view("+00:00")) *p++ = c;
  return std::string(text, p);
}

LogTime log_time(std::chrono::system_clock::time_point time) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(time);
}

std::optional<LogTime> parse_log_time(std::string_view text) {
  if (auto full = vq_core::conversation::parse_rfc3339(text)) return *full;
  // "%Y-%m-%d" and nothing else.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lengths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < lengths[i]; ++k) {
      char c = text[starts[i] + k];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  std::chrono::year_month_day day{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
                                  std::chrono::day(static_cast<unsigned>(parts[2]))};
  if (!day.ok()) return std::nullopt;
  return LogTime(std::chrono::sys_days(day));
}

boost::asio::awaitable<LogResult<std::string>> NoopLLMLogRepository::log_request(LLMRequestRecord) {
  thread_local boost::uuids::random_generator generator;
  co_return boost::uuids::to_string(generator());
}

}  // namespace vq_core::llm
