#pragma once
// The messages the entities of one agent system exchange, and their priority.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vq_core::agent_system {

using Json = nlohmann::ordered_json;
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class MessagePriority : std::uint8_t {
  Normal = 1,
  SysMonitorWarning = 5,
  SysMonitorCritical = 9,
  UserInterrupt = 10,
};

// "NORMAL", "SYSMONITOR_WARNING", "SYSMONITOR_CRITICAL", "USER_INTERRUPT".
std::string_view priority_name(MessagePriority priority);
// "Normal", "SysMonitorWarning", "SysMonitorCritical", "UserInterrupt".
std::string_view priority_debug(MessagePriority priority);

// Names every system uses.
inline constexpr std::string_view kAgentName = "agent";
inline constexpr std::string_view kUserName = "user";
// The target that reaches every subscriber except the sender.
inline constexpr std::string_view kBroadcast = "all";

struct AgentMessage {
  std::string source;
  std::string target;
  std::string message_type;
  Json data;
  std::string id;  // random version 4 UUID, set on creation
  Timestamp timestamp;
  MessagePriority priority = MessagePriority::Normal;

  // Fills `id` and `timestamp`; copies keep both.
  static AgentMessage make(std::string source, std::string target, std::string message_type, Json data,
                           MessagePriority priority = MessagePriority::Normal);
};

Timestamp utc_now();
// RFC 3339 in UTC ending "+00:00", with 3, 6 or 9 fraction digits only when
// the fraction is not zero (the fewest that keep the value exact).
std::string rfc3339_utc(Timestamp t);
// A random version 4 UUID, hyphenated lower case.
std::string new_uuid();

// The usual status-update payload: {"context_info": {...}, "content": {...}}
// with "update_type" and "timestamp" first in the context.
Json status_context(std::string_view update_type);

}  // namespace vq_core::agent_system
