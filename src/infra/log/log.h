#pragma once
// Logging macros. Every event has a level, a target (the module path, such as
// "vq_server::middleware::error_handler") and the source location of the call.
// The message is formatted only when the level is enabled for the target.
//
//   VQ_INFO("vq_server::main", "Server listening on {}", addr);
//
// Until `init` runs, events at info and above (or as the filter variable says)
// go to standard error in the same line layout.
#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace vq_infra::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Lower-case name of a level ("error" ... "trace").
std::string_view level_name(Level level);

// How logging is set up once at start-up.
struct LogConfig {
  Level level = Level::Info;                  // default level when the filter variable is unset/invalid
  std::optional<std::string> file_path;       // the daily file is derived from it
  std::size_t source_path_components = 3;     // trailing source path components in a line
  bool console_only = false;                  // standard output only; file_path ignored
  bool console = true;                        // standard output as well as the file
};

// The environment variable holding the filter directives ("info,wrenlow::transport=warn").
inline constexpr const char* kFilterEnvVar = "RUST_LOG";

// Installs the outputs and the filter for the whole process. Only the first call
// does anything; later calls succeed without effect. The error text is the
// reason start-up has to stop (the log file could not be opened).
std::expected<void, std::string> init(const LogConfig& config);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, const std::source_location& where,
           std::string_view message);

// The URL with the password of its user-info replaced by "***" (a lone user
// name, often a token, is replaced as a whole), so connection URLs can be logged.
std::string redact_url(std::string_view url);

}  // namespace vq_infra::log

#define VQ_LOG(level, target, ...)                                                     \
  do {                                                                                 \
    if (::vq_infra::log::enabled(level, target))                                       \
      ::vq_infra::log::write(level, target, std::source_location::current(),           \
                             ::fmt::format(__VA_ARGS__));                              \
  } while (0)

#define VQ_ERROR(target, ...) VQ_LOG(::vq_infra::log::Level::Error, target, __VA_ARGS__)
#define VQ_WARN(target, ...) VQ_LOG(::vq_infra::log::Level::Warn, target, __VA_ARGS__)
#define VQ_INFO(target, ...) VQ_LOG(::vq_infra::log::Level::Info, target, __VA_ARGS__)
#define VQ_DEBUG(target, ...) VQ_LOG(::vq_infra::log::Level::Debug, target, __VA_ARGS__)
#define VQ_TRACE(target, ...) VQ_LOG(::vq_infra::log::Level::Trace, target, __VA_ARGS__)
