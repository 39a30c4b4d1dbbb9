#pragma once
// The agent events of the Claude Code agent: every builder starts from the
// envelope of its message type and fills its "data"; only "message_type" and
// "data" travel on (see ClaudeAgentEntity's sending).
#include <cstdint>
#include <optional>
#include <string>

#include "core/agent_system/agent_message.h"

namespace vq_core::agent_system::claude_message_adapter {

struct SessionIdentity {
  std::string org_id;
  std::string human_user_id;
  std::string session_id;
  std::string agent_id;
  std::string chat_id;
  std::optional<std::string> app_id;
};

// {org_id, human_user_id, session_id, agent_id, agent_type "claude_agent",
//  chat_id, app_id (or null), message_type, message_id "msg_" + 8 hex digits,
//  timestamp, data: {context_info: {}, content: {}}}
Json build_envelope(const SessionIdentity& identity, const std::string& message_type);

// Who the events come from: the request identity and the display name put
// into streamed events.
struct EventSource {
  SessionIdentity identity;
  std::string sender = "Agent";
};

// The figures of a finished turn's "task_completed" alert.
struct TaskFigures {
  std::uint64_t input_tokens = 0;  // cache reads included
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  double total_cost_usd = 0.0;
  std::int32_t num_turns = 0;
  std::int64_t duration_ms = 0;
  std::int64_t duration_api_ms = 0;
  std::string session_id;  // the Claude Code session
};

// A text chunk ("streaming_message", type "streaming_chunk") or a thinking
// chunk ("thinking_message"); an empty id takes the envelope's.
Json streaming_message(const EventSource& source, const std::string& chunk, const std::string& message_id,
                       bool is_thinking);
// The end of streamed thinking: "thinking_message" without a chunk.
Json thinking_message(const EventSource& source, const std::string& message_id);
Json streaming_tool_message(const EventSource& source, const std::string& call_id, const std::string& tool);
Json tool_status_update(const EventSource& source, const std::string& tool_name, const Json& input);
Json streaming_complete(const EventSource& source, const std::string& response, const std::string& message_id,
                        const std::optional<Json>& tool_calls, const std::optional<Json>& usage_info);
Json conversation_message(const EventSource& source, const std::string& text);
Json system_alert(const EventSource& source, const std::string& message);
Json checkpoint_captured(const EventSource& source, const std::string& checkpoint_uuid);
Json task_completed(const EventSource& source, const TaskFigures& figures);
Json end_conversation(const EventSource& source, bool failed);

}  // namespace vq_core::agent_system::claude_message_adapter
