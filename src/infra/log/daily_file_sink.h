#pragma once
// A file output that starts a new file at the first line after UTC midnight:
// `<folder>/<prefix>.<YYYY-MM-DD>` with the UTC date of the line. Files are
// appended to and never deleted.
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <mutex>
#include <string>

namespace vq_infra::log {

class UtcDailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Derives the folder and prefix from `file_path` and opens today's file;
  // throws spdlog::spdlog_ex when the folder or the file cannot be made.
  explicit UtcDailyFileSink(const std::filesystem::path& file_path);

  // The file a line written at `time` goes to.
  std::filesystem::path file_for(spdlog::log_clock::time_point time) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  static std::string utc_date(spdlog::log_clock::time_point time);

  std::filesystem::path folder_;
  std::string prefix_;
  std::string current_date_;
  spdlog::details::file_helper file_;
};

}  // namespace vq_infra::log
