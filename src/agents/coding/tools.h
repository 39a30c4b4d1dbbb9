#pragma once
// The coding agent's tool set: a fresh registry for every agent request,
// filled in a fixed order (the order the model sees the tools in).
#include "agents/coding/descriptions.h"
#include "core/tools/registry.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vq_agent_coding::tools {

using vq_core::tools::Json;

// What the tool set reads of the request's agent client configuration.
struct CodingToolRequest {
  std::string agent_id;
  std::string agent_type;
  std::string agent_name;
  std::string org_id;
  std::string human_user_id = "user_demo";
  std::filesystem::path workspace = "/tmp";
  std::optional<std::string> app_id;   // also the original app id of tasks it schedules
  std::optional<std::string> chat_id;  // the original chat of tasks it schedules
  Json extra_data = Json::object();
  Json context_info = Json::object();
  Json agent_settings = Json::object();  // further agent settings ("timezone", ...)
  std::optional<std::string> session_id;  // write_file records its changes under it
  // This server's own address ("http://127.0.0.1:8000") when it serves the
  // scheduled-task API itself (local mode).
  std::optional<std::string> own_api_base;
};

boost::asio::awaitable<std::expected<vq_core::tools::ToolRegistry, std::string>> register_coding_tools(
    std::shared_ptr<const CodingToolRequest> request);

// The user's skills folder as an allowed path: SKILLS_PATH ("~" replaced by
// HOME when it starts with one) joined with the user id. Only a user id that
// is one plain path component is used, and the result stays under the base.
std::optional<std::string> user_skills_path(const std::optional<std::string>& skills_path,
                                            const std::optional<std::string>& home, const std::string& user_id);

// Steps whose tools come from later subsystems, kept here so they slot in.
bool is_trigger_task(const CodingToolRequest& request);
bool image_generators_enabled(const std::optional<std::string>& env);
std::string scheduler_project_name(const std::string& workspace_text);
// TRIGGER_API_URL, else the configured trigger_system.api_base_url, else the
// server's own address, else the built-in default; then "/api/v1".
std::string scheduler_endpoint(const std::optional<std::string>& trigger_api_url,
                               const std::optional<std::string>& configured,
                               const std::optional<std::string>& own_api_base);
// The zone setting of the session, else TZ, else the machine's zone name.
std::string scheduler_time_zone(const CodingToolRequest& request, const std::optional<std::string>& tz);
CommunicationIds communication_ids(const CodingToolRequest& request);

// The collaboration tools, last in the tool set: none without the service's
// address and key or without a project id; the messaging tools for a
// project; also the user-facing ones when a trigger user is known.
void register_collaboration_tools(vq_core::tools::ToolRegistry& registry, const CodingToolRequest& request,
                                  const std::string& api_base_url, const std::string& api_key);

}  // namespace vq_agent_coding::tools
