/*
 * A spdlog sink that writes formatted lines to a file named by the UTC date of each line. It
 * switches files whenever a line's date differs from current_date_. The folder defaults to "." and
 * the prefix to "app.log" when the path lacks them.
 */
#include "infra/log/daily_file_sink.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vq_infra::log {

// server-owned: every file here is in the configured log folder.
UtcDailyFileSink::UtcDailyFileSink(const std::filesystem::path& file_path)
    : folder_(file_path.has_parent_path() ? file_path.parent_path() : "."),
      prefix_(file_path.has_filename() ? file_path.filename().string() : "app.log") {
  const auto now = spdlog::log_clock::now();
  current_date_ = utc_date(now);
  file_.open(file_for(now).string());
}

std::string UtcDailyFileSink::utc_date(spdlog::log_clock::time_point time) {
  const std::time_t as_time_t = spdlog::log_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&as_time_t, &utc);
  // The year, month and day are zero-padded, so the file names sort in date order.
  return fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

std::filesystem::path UtcDailyFileSink::file_for(spdlog::log_clock::time_point time) const {
  return folder_ / (prefix_ + "." + utc_date(time));
}

void UtcDailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string date = utc_date(msg.time);
  // Any different date triggers a switch, including an earlier one.
  if (date != current_date_) {
    // A day that cannot be opened keeps the lines going to the previous file.
    try {
      // The next file is opened in a separate helper first. If that fails, file_ and current_date_
      // are left unchanged, and the following line tries the switch again because the dates still
      // differ.
      spdlog::details::file_helper next;
      next.open((folder_ / (prefix_ + "." + date)).string());
      file_.close();
      file_.open(next.filename());
      current_date_ = date;
    } catch (const spdlog::spdlog_ex& e) {
      std::fprintf(stderr, "Couldn't create writer for logs: %s\n", e.what());
    }
  }
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  file_.write(formatted);
}

void UtcDailyFileSink::flush_() { file_.flush(); }

}  // namespace vq_infra::log
