#include "core/llm/request_logger/records.h"

#include "core/conversation/models.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vq_core::llm {

std::string log_time_text(LogTime time) {
  std::string text = vq_core::tools::format_timestamp_rfc3339(time);
  text.pop_back();  // the "Z"
  return text + "+00:00";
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
