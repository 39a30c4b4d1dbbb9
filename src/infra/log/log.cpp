/*
 * Routes log events through a lazily built, process-wide State holding a spdlog logger, the active
 * Filter and its max level. Each is held in an atomic so init can replace it while other threads
 * log. enabled first rejects on max_level and only then asks the filter. write records the event
 * into any live capture and then hands it to the current logger. init runs install once.
 */
#include "infra/log/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "infra/log/capture.h"
#include "infra/log/daily_file_sink.h"
#include "infra/log/filter.h"
#include "infra/log/glog_format.h"

namespace vq_infra::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks,
                                            std::size_t source_path_components) {
  auto logger = std::make_shared<spdlog::logger>("vq", sinks.begin(), sinks.end());
  logger->set_formatter(std::make_unique<GlogFormatter>(source_path_components));
  logger->set_level(spdlog::level::trace);  // the filter decides, before formatting
  logger->flush_on(spdlog::level::trace);   // nothing is pending at exit
  return logger;
}

// The outputs and the filter in force. Before `init` they are standard error
// and the variable's filter (or info), so early messages are not lost.
struct State {
  // Before init, events go to standard error and show three source path components.
  std::atomic<std::shared_ptr<spdlog::logger>> logger{
      make_logger({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, 3)};
  std::atomic<std::shared_ptr<const Filter>> filter{
      std::make_shared<const Filter>(Filter::from_env(Level::Info))};
  // Fast rejection of events more verbose than any directive allows.
  std::atomic<int> max_level{filter.load()->max_level()};
};

State& state() {
  static State instance;
  return instance;
}

std::expected<void, std::string> install(const LogConfig& config) {
  std::vector<spdlog::sink_ptr> sinks;
  // console_only gives standard output alone. A file path without console_only adds the daily
  // file, and standard output stays unless console is false. With no file path, standard output is
  // always kept, so events still go somewhere.
  const bool file = !config.console_only && config.file_path.has_value();
  if (config.console_only || config.console || !file) {
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  }
  if (file) {
    try {
      sinks.push_back(std::make_shared<UtcDailyFileSink>(*config.file_path));
    } catch (const spdlog::spdlog_ex& e) {
      // The function returns before anything is stored, so the logger and filter from before init
      // stay in force.
      return std::unexpected(std::string("initializing rolling file appender failed: ") + e.what());
    }
  }
  // The filter variable is read again here, with config.level instead of info as the fallback.
  auto filter = std::make_shared<const Filter>(Filter::from_env(config.level));
  State& s = state();
  s.logger.store(make_logger(std::move(sinks), config.source_path_components));
  s.max_level.store(filter->max_level());
  s.filter.store(std::move(filter));
  return {};
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "info";
}

std::expected<void, std::string> init(const LogConfig& config) {
  static std::once_flag once;
  std::expected<void, std::string> result;
  // call_once skips the lambda on later calls, so result stays value-initialised, which means
  // success. Because install returns rather than throws, a failed first call still sets the flag,
  // and later calls do nothing.
  std::call_once(once, [&] { result = install(config); });
  return result;
}

bool enabled(Level level, std::string_view target) {
  // While any capture is alive every event passes, so the capture sees it whatever its level.
  if (capture_active()) return true;
  State& s = state();
  // Levels compare as numbers. With max_level 3 (info), debug 4 and trace 5 are rejected without
  // consulting the filter.
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
  return s.filter.load()->enabled(level, target);
}

void write(Level level, std::string_view target, const std::source_location& where,
           std::string_view message) {
  if (capture_active()) {
    record_capture(level, target, message);
    // A capture widens what reaches `write`; the outputs still see only what
    // the filter lets through.
    State& s = state();
    if (!s.filter.load()->enabled(level, target)) return;
  }
  state().logger.load()->log(
      spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()},
      to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace vq_infra::log
