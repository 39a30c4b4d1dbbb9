#include "core/agent_system/claude_message_adapter.h"

#include <fmt/format.h>

#include <cstdint>
#include <random>

namespace vq_core::agent_system::claude_message_adapter {

Json build_envelope(const SessionIdentity& identity, const std::string& message_type) {
  thread_local std::mt19937 random{std::random_device{}()};
  const std::string timestamp = rfc3339_utc(utc_now());
  const std::uint32_t number = random();
  Json envelope = Json::object();
  envelope["org_id"] = identity.org_id;
  envelope["human_user_id"] = identity.human_user_id;
  envelope["session_id"] = identity.session_id;
  envelope["agent_id"] = identity.agent_id;
  envelope["agent_type"] = "claude_agent";
  envelope["chat_id"] = identity.chat_id;
  envelope["app_id"] = identity.app_id ? Json(*identity.app_id) : Json(nullptr);
  envelope["message_type"] = message_type;
  envelope["message_id"] = fmt::format("msg_{:08x}", number);
  envelope["timestamp"] = timestamp;
  envelope["data"] = Json::object();
  envelope["data"]["context_info"] = Json::object();
  envelope["data"]["content"] = Json::object();
  return envelope;
}

}  // namespace vq_core::agent_system::claude_message_adapter
