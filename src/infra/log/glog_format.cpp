/*
 * Formats spdlog messages into the glog-style line. The header is built from the message time,
 * split into whole seconds shown on the local calendar and the leftover microseconds, followed by
 * the thread id and an optional shortened source location. clone passes on the same component
 * count, so copies format lines the same way.
 */
#include "infra/log/glog_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <vector>

namespace vq_infra::log {
namespace {

// Every spdlog level that is not trace, debug, info or warn prints as 'E', critical included.
char level_letter(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return 'T';
    case spdlog::level::debug: return 'D';
    case spdlog::level::info: return 'I';
    case spdlog::level::warn: return 'W';
    default: return 'E';
  }
}

}  // namespace

std::string short_source_path(std::string_view path, std::size_t count) {
  std::string normalised(path);
  std::ranges::replace(normalised, '\\', '/');
  // A count of zero gives an empty string, so the line shows only ":<line>".
  if (count == 0) return {};
  // Walk back over `count` separators; what follows the last one walked over
  // is the answer. Fewer separators means the whole path fits.
  std::size_t start = normalised.size();
  for (std::size_t seen = 0; seen < count; ++seen) {
    // For "src/config/loader.cpp" with count 2, the walk stops at the slash after "src" and
    // returns "config/loader.cpp". With count 3 it runs out of slashes and returns the whole path.
    if (start == 0) return normalised;
    const auto slash = normalised.rfind('/', start - 1);
    if (slash == std::string::npos) return normalised;
    start = slash;
  }
  return normalised.substr(start + 1);
}

void GlogFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using namespace std::chrono;
  const auto since_epoch = msg.time.time_since_epoch();
  const auto secs = duration_cast<seconds>(since_epoch);
  // The microseconds are only the part below the whole second, so they always fit in six digits.
  const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  const std::time_t as_time_t = secs.count();
  std::tm local{};
  localtime_r(&as_time_t, &local);

  auto out = std::back_inserter(dest);
  fmt::format_to(out, "{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {}", level_letter(msg.level),
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 micros, msg.thread_id);
  // A missing or empty file name drops the whole " file:line" part.
  if (msg.source.filename != nullptr && msg.source.filename[0] != '\0') {
    fmt::format_to(out, " {}:{}", short_source_path(msg.source.filename, source_path_components_),
                   msg.source.line);
  }
  fmt::format_to(out, "] {}\n", std::string_view(msg.payload.data(), msg.payload.size()));
}

std::unique_ptr<spdlog::formatter> GlogFormatter::clone() const {
  return std::make_unique<GlogFormatter>(source_path_components_);
}

}  // namespace vq_infra::log
