#pragma once
// The one process-wide object through which the router records its
// non-streaming model calls and the usage endpoints read the log. Recording
// never changes a call's outcome: every failure of the log is dropped. Rows
// are written off the call's path by the log's writer; every read here
// first waits for the rows logged before it.
#include "core/config/domains/services.h"
#include "core/llm/cost_estimator.h"
#include "core/llm/request_logger/log_writer.h"
#include "core/llm/request_logger/records.h"

#include <memory>

namespace vq_core::llm {

class LLMRequestLogger : public LLMRequestLog {
 public:
  // Reads LLM_LOGGING_ENABLED once: "true" or "1" (or unset) records,
  // anything else only reads.
  LLMRequestLogger(std::shared_ptr<LLMLogRepository> repository, const CostEstimator& estimator);

  bool enabled() const override { return enabled_; }
  boost::asio::awaitable<void> log_request(LLMRequestRecord record) override;
  boost::asio::awaitable<void> log_response(LLMResponseRecord record) override;

  // Writes the outcome row (with its cost) and adds a successful call with
  // usage to its session's totals, at once; the error is that of the outcome row.
  boost::asio::awaitable<LogResult<void>> build_response_log(LLMResponseRecord record);
  boost::asio::awaitable<LogResult<UsageAggregate>> get_usage_stats(LLMLogFilter filter);
  boost::asio::awaitable<LogResult<std::vector<RequestDetail>>> get_request_details(LLMLogFilter filter);
  boost::asio::awaitable<LogResult<std::optional<SessionSummary>>> get_session_summary(std::string session_id);
  // Completes once every call logged before it is in the repository.
  boost::asio::awaitable<void> flush();
  LLMLogRepository& repository() const { return *repository_; }

 private:
  LoggedOutcome outcome_of(const LLMResponseRecord& record) const;

  std::shared_ptr<LLMLogRepository> repository_;
  const CostEstimator& estimator_;
  bool enabled_;
  std::unique_ptr<LogWriter> writer_;  // only while recording
};

namespace request_logger {

// The recording switch as LLM_LOGGING_ENABLED spells it (null: unset).
bool recording_enabled(const char* value);

// Opens the configured log (or the no-op one) and installs the logger; on a
// failure logs why and leaves none installed.
boost::asio::awaitable<void> init(const vq_core::config::domains::llm_request_logging::LlmRequestLoggingConfig& config,
                                  const CostEstimator& estimator);

// The installed logger, or null.
std::shared_ptr<LLMRequestLogger> global();

}  // namespace request_logger
}  // namespace vq_core::llm
