#pragma once
// Logging macros. Every event has a level, a target (the module path, such as
// "vq_server::middleware::error_handler") and the source location of the call.
// The message is formatted only when the level is enabled for the target.
//
//   VQ_INFO("vq_server::main", "Server listening on {}", addr);
#include <fmt/format.h>

#include <source_location>
#include <string_view>

namespace vq_infra::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, const std::source_location& where,
           std::string_view message);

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
