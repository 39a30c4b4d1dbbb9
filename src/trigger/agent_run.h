#pragma once
// One "agent_sse" execution: the task sent as an agent request to this
// server's own agent endpoint, its event stream read for the answer and the
// token usage, then the run reported (callback, run log).
#include "infra/json/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vq_trigger {

using vq_infra::json::Json;

// Everything a run derives from its execution id and parameters.
struct AgentRunPlan {
  std::string base_url;
  std::uint64_t timeout_secs = 300;
  std::optional<std::string> callback_url;
  std::string task_name, task_type;
  Json inner_config = Json::object();
  std::string workspace;
  std::string instruction;
  Json request;  // the agent endpoint's request body
};

AgentRunPlan plan_agent_run(const std::string& execution_id, const Json& params);

// The heartbeat instruction for task type "heartbeat"; else the message with
// the event's file changes appended.
std::string build_instruction(const std::string& task_type, const std::string& message, const Json& event_payload);

// Reads the agent's event stream: whole lines only, each decoded on its own
// (so a character split between two pieces survives), "data: " lines as
// agent messages.
class AgentStreamReader {
 public:
  AgentStreamReader();
  // False once the stream said it is done ("[DONE]" or "end_conversation").
  bool feed(std::string_view bytes);
  const std::optional<std::string>& answer() const { return answer_; }
  const Json& usage() const { return usage_; }

 private:
  bool handle_line(std::string_view line);

  std::string buffer_;
  std::optional<std::string> answer_;
  Json usage_;
};

struct AgentRunResult {
  std::optional<std::string> answer;
  Json usage;
};

boost::asio::awaitable<std::expected<AgentRunResult, std::string>> run_agent_sse(std::string execution_id,
                                                                               Json params);

}  // namespace vq_trigger
