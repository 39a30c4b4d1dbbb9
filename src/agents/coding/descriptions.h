#pragma once
// The descriptions that coding tools receive when the tool set builds them:
// the scheduler's (time zone and UTC offset) and the communication tools'
// (the request's project, agent and caller).
#include <optional>
#include <string>

namespace vq_agent_coding::tools {

struct CommunicationIds {
  std::string current_project_id;
  std::string current_agent_id;
  std::string trigger_project_id;
  std::string trigger_user_id;
  std::string from_project_id;
  std::optional<std::string> from_user_id;
  std::optional<std::string> from_agent_id;
};

std::string schedule_task_description(const std::string& time_zone, const std::string& utc_offset);

// "agent `a` from project `p` (delegated task)" or "user `u` (direct request)".
std::string caller_line(const CommunicationIds& ids);
std::string agent_delegator_description(const CommunicationIds& ids);
std::string send_message_to_project_description(const CommunicationIds& ids);
std::string send_message_to_user_description(const CommunicationIds& ids);
std::string get_contacts_description(const CommunicationIds& ids);

}  // namespace vq_agent_coding::tools
