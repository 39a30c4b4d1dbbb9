/*
 * Implements the message helpers: display names for priorities, nanosecond UTC timestamps, random
 * ids, and status payloads. AgentMessage::make stamps every new message with a fresh id and the
 * current time.
 */
#include "core/agent_system/agent_message.h"

#include "core/conversation/models.h"
#include "infra/time/utc_format.h"

namespace vq_core::agent_system {

std::string_view priority_name(MessagePriority priority) {
  switch (priority) {
    case MessagePriority::Normal: return "NORMAL";
    case MessagePriority::SysMonitorWarning: return "SYSMONITOR_WARNING";
    case MessagePriority::SysMonitorCritical: return "SYSMONITOR_CRITICAL";
    case MessagePriority::UserInterrupt: return "USER_INTERRUPT";
  }
  // This is reached only for a value outside the four enumerators, such as a priority cast from 3.
  return "NORMAL";
}

std::string_view priority_debug(MessagePriority priority) {
  switch (priority) {
    case MessagePriority::Normal: return "Normal";
    case MessagePriority::SysMonitorWarning: return "SysMonitorWarning";
    case MessagePriority::SysMonitorCritical: return "SysMonitorCritical";
    case MessagePriority::UserInterrupt: return "UserInterrupt";
  }
  return "Normal";
}

Timestamp utc_now() {
  // The system clock is truncated to nanoseconds to match Timestamp.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string rfc3339_utc(Timestamp t) { return vq_infra::time::rfc3339_utc(t); }

// Message ids come from the same generator as plan ids.
std::string new_uuid() { return conversation::PlanningDecision::new_plan_id(); }

AgentMessage AgentMessage::make(std::string source, std::string target, std::string message_type, Json data,
                                MessagePriority priority) {
  return AgentMessage{.source = std::move(source),
                      .target = std::move(target),
                      .message_type = std::move(message_type),
                      .data = std::move(data),
                      .id = new_uuid(),
                      .timestamp = utc_now(),
                      .priority = priority};
}

Json status_context(std::string_view update_type) {
  Json context = Json::object();
  context["update_type"] = update_type;
  // The payload carries its own time, taken when the payload is built and separate from the
  // timestamp its message later gets in make.
  context["timestamp"] = rfc3339_utc(utc_now());
  return context;
}

}  // namespace vq_core::agent_system
