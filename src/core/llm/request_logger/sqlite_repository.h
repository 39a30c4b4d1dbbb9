#pragma once
// The model request log in a SQLite file: requests, their outcomes and the
// running totals of each agent session.
#include "core/llm/request_logger/records.h"
#include "infra/sqlite/pool.h"

#include <memory>
#include <mutex>
#include <string>

namespace vq_core::llm {

class SqliteLLMLogRepository : public LLMLogRepository {
 public:
  // Opens (creating it and its folder when missing) the database at
  // `database_path` ("~/" expands to the home folder; a "sqlite://" address
  // is read as one) and creates the tables that are missing.
  static boost::asio::awaitable<LogResult<std::shared_ptr<SqliteLLMLogRepository>>> open(
      std::string database_path);

  boost::asio::awaitable<LogResult<std::string>> log_request(LLMRequestRecord request) override;
  boost::asio::awaitable<LogResult<void>> log_response(LLMResponseLog response) override;
  boost::asio::awaitable<LogResult<UsageAggregate>> get_usage_stats(LLMLogFilter filter) override;
  boost::asio::awaitable<LogResult<std::vector<RequestDetail>>> get_request_details(LLMLogFilter filter) override;
  boost::asio::awaitable<LogResult<std::optional<SessionSummary>>> get_session_summary(
      std::string session_id) override;
  // One upsert: parallel first calls of a new session both land in its row.
  boost::asio::awaitable<LogResult<void>> update_session_summary(std::string session_id, TokenCounts counts,
                                                                 double cost, std::string model) override;
  void write_batch(std::vector<LogWrite>& rows) override;

  explicit SqliteLLMLogRepository(vq_infra::sqlite::Pool pool) : pool_(std::move(pool)) {}

 private:
  vq_infra::sqlite::Pool pool_;
  // Writers queue here rather than in SQLite's busy handler, which sleeps
  // whole milliseconds between tries.
  std::mutex write_mutex_;
};

}  // namespace vq_core::llm
