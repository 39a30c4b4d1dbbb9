#pragma once
// The envelope every event of the Claude Code agent starts from.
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

}  // namespace vq_core::agent_system::claude_message_adapter
