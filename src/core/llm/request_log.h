#pragma once
// Where the router's logged model calls go. The usage-log subsystem installs
// its SQLite-backed log; until then (or when logging is off) nothing is
// installed and calls log nothing.
#include "core/llm/traits.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq_core::llm {

struct LLMRequestRecord {
  std::string request_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> session_id;
  std::optional<std::string> human_user_id;
  std::optional<std::string> message_id;
  std::optional<std::string> agent_id;
  std::string model_name;
  std::string provider;
  std::vector<ChatMessage> messages;
  std::optional<std::string> request_params;
  std::chrono::system_clock::time_point request_time;
};

struct LLMResponseRecord {
  std::string request_id;
  ChatResponse response;
  std::uint64_t latency_ms = 0;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> session_id;
};

class LLMRequestLog {
 public:
  virtual ~LLMRequestLog() = default;
  virtual bool enabled() const = 0;
  // Failures are the log's own business: they never reach the model call.
  virtual boost::asio::awaitable<void> log_request(LLMRequestRecord record) = 0;
  // Does nothing when the log is disabled; estimates the cost from the usage.
  virtual boost::asio::awaitable<void> log_response(LLMResponseRecord record) = 0;
};

// A log that records nothing.
class NoopRequestLog : public LLMRequestLog {
 public:
  bool enabled() const override { return false; }
  boost::asio::awaitable<void> log_request(LLMRequestRecord) override { co_return; }
  boost::asio::awaitable<void> log_response(LLMResponseRecord) override { co_return; }
};

// The process-wide log; null when none was installed.
std::shared_ptr<LLMRequestLog> request_log();
void set_request_log(std::shared_ptr<LLMRequestLog> log);

}  // namespace vq_core::llm
