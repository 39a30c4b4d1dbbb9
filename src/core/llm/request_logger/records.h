#pragma once
// The rows of the model request log as the repository writes and reads them,
// and the interface every log store implements. The request row itself is
// the router's `LLMRequestRecord` (core/llm/request_log.h).
#include "core/llm/provider.h"
#include "core/llm/request_log.h"
#include "core/tools/result.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vq_core::llm {

using LogTime = vq_core::tools::Timestamp;
// A message with the chain of causes below it.
using LogError = ProviderError;
template <class T>
using LogResult = std::expected<T, LogError>;

// The stored time form: RFC 3339 in UTC with "+00:00", a fraction of 3, 6 or
// 9 digits or none when it is zero; such texts sort chronologically.
std::string log_time_text(LogTime time);
LogTime log_time(std::chrono::system_clock::time_point time);
// An RFC 3339 date-time (converted to UTC), else a "%Y-%m-%d" date (midnight UTC).
std::optional<LogTime> parse_log_time(std::string_view text);

// The prompt count includes the cached and cache-creation counts.
struct TokenCounts {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  bool operator==(const TokenCounts&) const = default;
};

struct LLMResponseLog {
  std::optional<double> cost;
  std::optional<std::uint64_t> response_time_ms;
  std::string request_id;
  std::optional<std::string> response_text;
  std::optional<std::string> finish_reason;
  std::optional<std::string> error_message;
  TokenCounts token_counts;
  LogTime response_time;
  bool success = true;
};

// What a successful call with usage adds to its session's totals.
struct SessionUsage {
  std::string session_id;
  TokenCounts counts;
  double cost = 0.0;
  std::string model;
};

// A call's outcome row and the session totals it moves, if any; the totals
// move only when the row is written.
struct LoggedOutcome {
  LLMResponseLog row;
  std::optional<SessionUsage> session;
};

// One queued write of the log.
using LogWrite = std::variant<LLMRequestRecord, LoggedOutcome>;

struct LLMLogFilter {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> chat_id;
  std::optional<std::string> session_id;
  std::optional<std::string> human_user_id;
  std::optional<std::string> model_name;
  std::optional<LogTime> start_time;  // inclusive
  std::optional<LogTime> end_time;    // inclusive
  bool include_details = false;       // for the endpoints; the repository ignores it
};

struct UsageAggregate {
  std::vector<std::string> models_used;  // always empty
  std::int64_t total_requests = 0;
  std::int64_t successful_requests = 0;
  std::int64_t failed_requests = 0;
  std::int64_t total_tokens = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  double total_cost = 0.0;
  double cache_cost_savings = 0.0;  // always 0.0
  double avg_response_time_ms = 0.0;
  std::optional<LogTime> start_time;
  std::optional<LogTime> end_time;
};

struct RequestDetail {
  std::string request_id;
  std::string model_name;
  std::optional<std::string> chat_id;
  std::vector<ChatMessage> messages;
  LogTime request_time;
  std::optional<std::string> response_text;
  std::optional<std::string> error_message;
  std::optional<LogTime> response_time;
  std::int32_t prompt_tokens = 0;
  std::int32_t completion_tokens = 0;
  std::int32_t cached_tokens = 0;
  std::int32_t cache_creation_tokens = 0;
  std::optional<double> cost;
  std::optional<std::int64_t> response_time_ms;
  bool success = false;
};

struct SessionSummary {
  std::string session_id;
  std::int32_t total_requests = 0;
  std::int64_t total_tokens = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  double total_cost = 0.0;
  LogTime first_request_time;
  LogTime last_request_time;
  std::vector<std::string> models_used;
};

// Shared by many tasks at once; every operation is safe to call concurrently.
class LLMLogRepository {
 public:
  virtual ~LLMLogRepository() = default;
  // The id of the written request.
  virtual boost::asio::awaitable<LogResult<std::string>> log_request(LLMRequestRecord request) = 0;
  virtual boost::asio::awaitable<LogResult<void>> log_response(LLMResponseLog response) = 0;
  virtual boost::asio::awaitable<LogResult<UsageAggregate>> get_usage_stats(LLMLogFilter filter) = 0;
  virtual boost::asio::awaitable<LogResult<std::vector<RequestDetail>>> get_request_details(LLMLogFilter filter) = 0;
  virtual boost::asio::awaitable<LogResult<std::optional<SessionSummary>>> get_session_summary(
      std::string session_id) = 0;
  virtual boost::asio::awaitable<LogResult<void>> update_session_summary(std::string session_id,
                                                                         TokenCounts counts, double cost,
                                                                         std::string model) = 0;
  // Writes the rows in their order, at once on the calling thread (the log's
  // writer, never an I/O thread). A row that cannot be written is reported
  // in the log and skipped; the others are still written.
  virtual void write_batch(std::vector<LogWrite>& rows) = 0;
};

// Writes nothing and reads nothing; never waits and never fails.
class NoopLLMLogRepository : public LLMLogRepository {
 public:
  // A fresh random UUID, not the record's id.
  boost::asio::awaitable<LogResult<std::string>> log_request(LLMRequestRecord request) override;
  boost::asio::awaitable<LogResult<void>> log_response(LLMResponseLog) override { co_return LogResult<void>{}; }
  boost::asio::awaitable<LogResult<UsageAggregate>> get_usage_stats(LLMLogFilter) override {
    co_return UsageAggregate{};
  }
  boost::asio::awaitable<LogResult<std::vector<RequestDetail>>> get_request_details(LLMLogFilter) override {
    co_return std::vector<RequestDetail>{};
  }
  boost::asio::awaitable<LogResult<std::optional<SessionSummary>>> get_session_summary(std::string) override {
    co_return std::optional<SessionSummary>{};
  }
  boost::asio::awaitable<LogResult<void>> update_session_summary(std::string, TokenCounts, double,
                                                                 std::string) override {
    co_return LogResult<void>{};
  }
  void write_batch(std::vector<LogWrite>&) override {}
};

}  // namespace vq_core::llm
