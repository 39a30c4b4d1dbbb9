#pragma once
// The server's log line layout, shared by every output:
//   I0417 14:03:07.000123 1234 src/config/loader.cpp:81] message
// level letter, local month and day, local time with microseconds, OS thread
// id, the last components of the source path with the line, "] ", message.
#include <spdlog/formatter.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vq_infra::log {

// The last `count` components of `path` ("\" counts as "/"); the whole
// normalised path when it has no more than `count` components.
std::string short_source_path(std::string_view path, std::size_t count);

class GlogFormatter final : public spdlog::formatter {
 public:
  explicit GlogFormatter(std::size_t source_path_components)
      : source_path_components_(source_path_components) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  std::size_t source_path_components_;
};

}  // namespace vq_infra::log
