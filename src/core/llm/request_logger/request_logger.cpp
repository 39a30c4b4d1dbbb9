/*
 * Turns the router's call records into rows of the request log and serves the usage reads. While
 * recording is on, request records and call outcomes go to a LogWriter, which puts them in the
 * repository off the call's path. build_response_log instead flushes that writer and then writes
 * the outcome and session totals directly. Every read flushes first, so it sees all rows logged
 * before it. init picks and opens a repository from the configuration and installs the logger
 * process-wide, and global hands it back.
 */
#include "core/llm/request_logger/request_logger.h"

#include "core/llm/request_logger/sqlite_repository.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

#include <cstdlib>
#include <cstring>

namespace vq_core::llm {
namespace {
constexpr const char* kTarget = "vq_core::llm::request_logger";
}

LLMRequestLogger::LLMRequestLogger(std::shared_ptr<LLMLogRepository> repository, const CostEstimator& estimator)
    : repository_(std::move(repository)),
      estimator_(estimator),
      enabled_(request_logger::recording_enabled(vq_infra::process::env_setting("LLM_LOGGING_ENABLED"))) {
  // The writer exists only while recording, so log_request and log_response must test enabled_
  // before touching writer_, and flush tests writer_ itself.
  if (enabled_) writer_ = std::make_unique<LogWriter>(repository_);
}

boost::asio::awaitable<void> LLMRequestLogger::log_request(LLMRequestRecord record) {
  if (!enabled_) co_return;
  co_await writer_->add(std::move(record));
}

boost::asio::awaitable<void> LLMRequestLogger::log_response(LLMResponseRecord record) {
  if (!enabled_) co_return;
  co_await writer_->add(outcome_of(record));
}

// Cache counts stay zero and the cost is estimated from prompt and completion only. For example,
// usage of 120 prompt and 30 completion tokens gives counts {120, 30, 0, 0} and
// estimate_cost(model, 120, 30, 0, 0). The response time is stamped when the outcome is built, not
// when the writer stores it.
LoggedOutcome LLMRequestLogger::outcome_of(const LLMResponseRecord& record) const {
  const auto& usage = record.response.usage;
  TokenCounts counts;
  std::optional<double> cost;
  if (usage) {
    // The provider's own cache counts are not carried over.
    counts.prompt_tokens = usage->prompt_tokens;
    counts.completion_tokens = usage->completion_tokens;
    cost = estimator_.estimate_cost(record.response.model, counts.prompt_tokens, counts.completion_tokens, 0, 0);
  }
  LoggedOutcome outcome;
  LLMResponseLog& row = outcome.row;
  row.cost = cost;
  row.response_time_ms = record.latency_ms;
  row.request_id = record.request_id;
  row.response_text = record.response.content;
  row.error_message = record.error;
  row.token_counts = counts;
  row.response_time = log_time(std::chrono::system_clock::now());
  row.success = record.success;
  // Session totals move only when the record has both a session id and usage. value_or(0.0) adds
  // zero cost when no estimate is held.
  if (record.session_id && usage)
    outcome.session = SessionUsage{*record.session_id, counts, cost.value_or(0.0), record.response.model};
  return outcome;
}

boost::asio::awaitable<LogResult<void>> LLMRequestLogger::build_response_log(LLMResponseRecord record) {
  if (!enabled_) co_return LogResult<void>{};
  LoggedOutcome outcome = outcome_of(record);
  // The outcome row names its request by request_id, and the SQLite log enforces that as a foreign
  // key. The queued request row must therefore land before the outcome row.
  co_await flush();  // the call's request row is written first
  auto written = co_await repository_->log_response(std::move(outcome.row));
  // A failed outcome row returns before the session update, so the totals never count a call whose
  // row is missing.
  if (!written) co_return written;
  if (outcome.session) {
    SessionUsage& s = *outcome.session;
    (void)co_await repository_->update_session_summary(std::move(s.session_id), s.counts, s.cost, std::move(s.model));
  }
  co_return LogResult<void>{};
}

boost::asio::awaitable<void> LLMRequestLogger::flush() {
  if (writer_) co_await writer_->flush();
}

boost::asio::awaitable<LogResult<UsageAggregate>> LLMRequestLogger::get_usage_stats(LLMLogFilter filter) {
  co_await flush();
  co_return co_await repository_->get_usage_stats(std::move(filter));
}

boost::asio::awaitable<LogResult<std::vector<RequestDetail>>> LLMRequestLogger::get_request_details(
    LLMLogFilter filter) {
  co_await flush();
  co_return co_await repository_->get_request_details(std::move(filter));
}

boost::asio::awaitable<LogResult<std::optional<SessionSummary>>> LLMRequestLogger::get_session_summary(
    std::string session_id) {
  co_await flush();
  co_return co_await repository_->get_session_summary(std::move(session_id));
}

namespace request_logger {

bool recording_enabled(const char* value) {
  // An unset variable means recording. Otherwise only the exact texts "true" and "1" record, so
  // "TRUE", "yes" or "" turn recording off.
  if (value == nullptr) return true;
  return std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0;
}

namespace {
boost::asio::awaitable<LogResult<std::shared_ptr<LLMLogRepository>>> open_repository(
    const vq_core::config::domains::llm_request_logging::LlmRequestLoggingConfig& config) {
  // Disabled logging still succeeds with the no-op repository, so a logger is installed and its
  // reads return empty results.
  if (!config.enabled) {
    VQ_INFO(kTarget, "LLM request logging is disabled, using no-op repository");
    co_return std::make_shared<NoopLLMLogRepository>();
  }
  if (config.backend == "sqlite") {
    VQ_INFO(kTarget, "Initializing SQLite LLM request logger");
    auto opened = co_await SqliteLLMLogRepository::open(config.sqlite_database_path);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return std::shared_ptr<LLMLogRepository>(std::move(*opened));
  }
  // Both "mysql" and any other backend name fail, so init logs a warning and installs no logger.
  if (config.backend == "mysql")
    co_return std::unexpected(LogError{"MySQL backend not yet implemented. Please use 'sqlite' backend instead.", {}});
  co_return std::unexpected(
      LogError{fmt::format("Unknown backend: '{}'. Supported: sqlite (mysql coming soon)", config.backend), {}});
}
}  // namespace

boost::asio::awaitable<void> init(const vq_core::config::domains::llm_request_logging::LlmRequestLoggingConfig& config,
                                  const CostEstimator& estimator) {
  auto repository = co_await open_repository(config);
  if (!repository) {
    VQ_WARN(kTarget, "Failed to initialize LLM request logger: {}", repository.error().message);
    co_return;
  }
  set_request_log(std::make_shared<LLMRequestLogger>(std::move(*repository), estimator));
  VQ_INFO(kTarget, "LLM request logger initialized successfully");
}

// The cast gives null both when nothing is installed and when the installed log is not an
// LLMRequestLogger.
std::shared_ptr<LLMRequestLogger> global() { return std::dynamic_pointer_cast<LLMRequestLogger>(request_log()); }

}  // namespace request_logger
}  // namespace vq_core::llm
