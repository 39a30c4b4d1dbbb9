#include "infra/log/log.h"

#include <cstdio>

namespace vq_infra::log {

// Until logging is opened, events at info and above go to standard error.
bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void write(Level level, std::string_view, const std::source_location& where,
           std::string_view message) {
  static constexpr char kLetters[] = " EWIDT";
  std::fprintf(stderr, "%c %s:%u] %.*s\n", kLetters[static_cast<int>(level)],
               where.file_name(), where.line(), static_cast<int>(message.size()),
               message.data());
}

}  // namespace vq_infra::log
