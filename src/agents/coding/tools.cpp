/*
 * Builds the coding agent's tool registry for one request. register_coding_tools makes the
 * workspace path absolute and normal, creates the folder on the blocking pool, canonicalizes it
 * and opens a checkpoint manager. It then takes the workspace tools that shared_workspace_tools
 * holds per workspace and user. A per-request write_file goes right after read_file. Scheduling,
 * skill management, result delivery, share link and collaboration tools are appended in that
 * order. The free helpers derive the inputs of the later tools from the request, the environment
 * and configuration: the user skills path, the scheduler's endpoint, project and time zone, and
 * the collaboration ids.
 */
#include "agents/coding/tools.h"

#include "agents/coding/workspace_tools.h"

#include "core/config/domains/services.h"
#include "infra/async/blocking.h"
#include "infra/checkpoint/manager.h"
#include "infra/fs/confine.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "tools/command/terminal.h"
#include "tools/deployment/vercel_tools.h"
#include "tools/deployment/web_service_tools.h"
#include "tools/file/list.h"
#include "tools/file/read.h"
#include "tools/file/write.h"
#include "tools/search/file_search.h"
#include "tools/search/grep.h"
#include "tools/utils/paths.h"
#include "tools/media/registration.h"
#include "tools/web/registration.h"
#include "tools/delivery/deliver_result.h"
#include "infra/text/shared_text.h"
#include "infra/text/utf8.h"
#include "tools/collaboration/contacts.h"
#include "tools/collaboration/delegator.h"
#include "tools/collaboration/history.h"
#include "tools/collaboration/messaging.h"
#include "tools/scheduling/schedule_task.h"
#include "tools/share/share_link.h"
#include "tools/skills/skill_manager.h"

#include <unicode/unistr.h>

#include <cstdlib>

namespace vq_agent_coding::tools {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
constexpr const char* kTarget = "vq_agent_coding::tools";
constexpr double kSizeFactor = 0.1;

// Unset gives none, while a variable set to the empty string gives an empty string. Callers that
// need a real value test for emptiness themselves.
std::optional<std::string> env(const char* name) {
  const char* v = vq_infra::process::env_setting(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// None unless object is a JSON object whose member key holds a string; a number or null under that
// key also gives none.
std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void register_scheduler(vq_core::tools::ToolRegistry& registry, const CodingToolRequest& request,
                        const std::string& workspace_text) {
  // A task started by a trigger gets no scheduling tool.
  if (is_trigger_task(request)) {
    VQ_INFO(kTarget, "Trigger task detected, skipping SchedulerTool registration");
    return;
  }
  const auto& trigger = vq_core::config::domains::trigger_system::config();
  namespace scheduling = vq_tools::scheduling;
  scheduling::SchedulerSettings settings;
  // Precedence is TRIGGER_API_URL, then trigger_system.api_base_url (only when the configuration
  // marks it as set), then the request's own_api_base.
  settings.endpoint = scheduler_endpoint(
      env("TRIGGER_API_URL"), trigger.api_base_url_set ? std::optional(trigger.api_base_url) : std::nullopt,
      request.own_api_base);
  settings.project_id = scheduler_project_name(workspace_text);
  settings.time_zone = scheduler_time_zone(request, env("TZ"));
  // The zone's offset text is computed once, for the moment the registry is built, and baked into
  // the tool's description.
  settings.description = vq_infra::text::shared_text(schedule_task_description(
      settings.time_zone, scheduling::zone_offset_text(settings.time_zone, std::chrono::system_clock::now())));
  // A request without a session id schedules with an empty session id.
  scheduling::SchedulerSession session{request.agent_id,      request.agent_type, request.agent_name,
                                       workspace_text,        request.org_id,     request.human_user_id,
                                       request.session_id.value_or(""), request.chat_id, request.app_id,
                                       request.agent_settings};
  VQ_INFO(kTarget, "SchedulerTool (OrvikTask API) initialized with endpoint: {}", settings.endpoint);
  registry.register_tool(std::make_shared<scheduling::SchedulerTool>(std::move(settings), std::move(session)));
}

asio::awaitable<void> register_skill_manager(vq_core::tools::ToolRegistry& registry, const stdfs::path& workspace,
                                             const std::string& workspace_text, const std::string& user_id) {
  namespace skills = vq_tools::skills;
  // The holder is filled on the blocking pool, and the coroutine resumes before the tool is
  // registered. So the tool receives an already built registry.
  auto shared = std::make_shared<skills::SharedSkillRegistry>();
  shared->skills_root = workspace / ".velquin" / ".skills";
  auto build = [shared, workspace] {
    shared->registry = vq_core::skills::SkillRegistry::for_workspace(workspace);
    shared->registry.rebuild_roots();
  };
  co_await vq_infra::blocking(std::move(build));
  registry.register_tool(std::make_shared<skills::SkillManagerTool>(
      skills::skill_manager_settings(user_id, workspace_text), std::move(shared)));
}

void register_deployment_tools(vq_core::tools::ToolRegistry& registry, const stdfs::path& workspace,
                               const std::string& user_id) {
  namespace deployment = vq_tools::deployment;
  // One settings value read from the environment is passed to the three tools that take it.
  const auto settings = deployment::DeploymentSettings::from_env();
  const std::string shown = workspace.string();
  registry.register_tool(std::make_shared<deployment::GetAllDomainsPortsTool>(workspace, user_id));
  VQ_INFO(kTarget, "StartWebServiceLocalTool initialized: workspace={}, user_id={}", shown, user_id);
  registry.register_tool(std::make_shared<deployment::StartWebServiceLocalTool>(workspace, user_id, settings));
  VQ_INFO(kTarget, "VercelDeployTool initialized: workspace={}, user_id={}", shown, user_id);
  registry.register_tool(std::make_shared<deployment::VercelDeployTool>(workspace, user_id, settings));
  VQ_INFO(kTarget, "VercelCommandTool initialized: workspace={}, user_id={}", shown, user_id);
  registry.register_tool(std::make_shared<deployment::VercelCommandTool>(workspace, user_id, settings));
}

// Read_file first (write_file, made per request, follows it), then list_dir
// to analyze_video in the order the model sees them.
WorkspaceTools build_workspace_tools(const stdfs::path& normalized, const std::string& user_id,
                                     const std::vector<std::string>& allowed_paths) {
  // The tools go into a private registry, and the set copies them in list_names() order.
  // register_coding_tools treats the set's first entry as read_file.
  vq_core::tools::ToolRegistry registry;
  // 1, 3: file tools.
  registry.register_tool(std::make_shared<vq_tools::file::ReadFileTool>(normalized, allowed_paths, kSizeFactor));
  registry.register_tool(std::make_shared<vq_tools::file::ListDirTool>(normalized, allowed_paths));
  // 4-7: get_all_domains_ports, start_web_service, deploy_to_vercel, vercel_command (deployment tools).
  register_deployment_tools(registry, normalized, user_id);
  // 8-10: search and terminal tools.
  registry.register_tool(std::make_shared<vq_tools::search::GrepSearchTool>(normalized, kSizeFactor));
  registry.register_tool(std::make_shared<vq_tools::search::FileSearchTool>(normalized));
  registry.register_tool(vq_tools::command::RunTerminalCommandTool::for_detected_shell(normalized, user_id));
  // 11-14: baidu_search, web_search, context7 (web tools), analyze_image (media tools).
  vq_tools::web::register_search_tools(registry);
  vq_tools::media::register_analyze_image(registry, normalized);
  // 15-16: image_generator and nanobanana_image_generator when image_generators_enabled(ENV); 17: analyze_video.
  if (image_generators_enabled(env("ENV"))) vq_tools::media::register_image_generators(registry, normalized);
  vq_tools::media::register_analyze_video(registry, normalized);

  WorkspaceTools set;
  for (const auto& name : registry.list_names()) set.tools.push_back(registry.get(name));
  return set;
}

}  // namespace

std::optional<std::string> user_skills_path(const std::optional<std::string>& skills_path,
                                            const std::optional<std::string>& home, const std::string& user_id) {
  if (!skills_path) return std::nullopt;
  std::string base = *skills_path;
  // Only a path that starts with "~" and a known HOME get replaced, and then each "~" character
  // becomes HOME. For example, "~/skills" with HOME "/home/u" and user "alice" gives
  // "/home/u/skills/alice".
  if (base.starts_with("~") && home) {
    std::string replaced;
    for (char c : base) replaced += c == '~' ? *home : std::string(1, c);
    base = replaced;
  }
  // The user id becomes a folder name: one plain component, nothing that
  // could climb out of the skills folder.
  const bool plain = !user_id.empty() && user_id != "." && user_id != ".." &&
                     user_id.find('/') == std::string::npos && user_id.find('\0') == std::string::npos;
  if (!plain) {
    VQ_WARN(kTarget, "Ignoring user skills path for user id that is not a plain name: {:?}", user_id);
    return std::nullopt;
  }
  const stdfs::path joined = stdfs::path(base) / user_id;
  // The lexical containment check guards a second time after the plain-name test; on failure the
  // result is none.
  if (!vq_infra::fs::is_within(stdfs::path(base).lexically_normal(), joined.lexically_normal())) return std::nullopt;
  return joined.string();
}

bool is_trigger_task(const CodingToolRequest& request) {
  // Any one of the three markers is enough to count as a trigger task.
  return text_member(request.extra_data, "source") == "trigger" ||
         text_member(request.context_info, "source") == "trigger" || request.app_id == "trigger";
}

bool image_generators_enabled(const std::optional<std::string>& env_value) {
  std::string lowered;
  // Enabled unless ENV contains ".cn" in any letter case. ENV "Prod.CN" lowers to "prod.cn" and
  // disables them, while an unset ENV lowers to "" and enables them.
  icu::UnicodeString::fromUTF8(env_value.value_or("")).toLower().toUTF8String(lowered);
  return lowered.find(".cn") == std::string::npos;
}

std::string scheduler_project_name(const std::string& workspace_text) {
  // A path with no slash yields "unknown". Otherwise the result is the last component once
  // trailing slashes are dropped, so "/work/proj/" gives "proj".
  if (workspace_text.find('/') == std::string::npos) return "unknown";
  const std::string trimmed = vq_tools::utils::without_trailing_slashes(workspace_text);
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string scheduler_endpoint(const std::optional<std::string>& trigger_api_url,
                               const std::optional<std::string>& configured,
                               const std::optional<std::string>& own_api_base) {
  const std::string base = trigger_api_url.or_else([&] { return configured; })
                               .or_else([&] { return own_api_base; })
                               .value_or(vq_core::config::domains::trigger_system::TriggerSystemConfig{}.api_base_url);
  return vq_tools::utils::without_trailing_slashes(base) + "/api/v1";
}

std::string scheduler_time_zone(const CodingToolRequest& request, const std::optional<std::string>& tz) {
  // A "timezone" string in agent_settings wins over TZ and the machine zone.
  if (auto setting = text_member(request.agent_settings, "timezone")) return *setting;
  // "Local" names no zone the trigger engine knows; the machine's zone does.
  if (tz && !tz->empty()) return *tz;
  return vq_tools::scheduling::machine_zone_name();
}

CommunicationIds communication_ids(const CodingToolRequest& request) {
  CommunicationIds ids;
  const auto& extra = request.extra_data;
  auto project = text_member(extra, "current_project_id");
  // The workspace's last component, also when the path ends in "/".
  const std::string folder =
      stdfs::path(vq_tools::utils::without_trailing_slashes(request.workspace.string())).filename().string();
  // The project id falls back to the workspace folder name, so "/w/site/" gives "site". A name
  // that is not valid UTF-8 leaves it empty, which later keeps the collaboration tools
  // unregistered.
  ids.current_project_id = project && !project->empty()                 ? *project
                           : vq_infra::text::is_valid_utf8(folder) ? folder
                                                                    : std::string();
  auto agent = text_member(extra, "current_agent_id");
  // An absent or empty current_agent_id falls back to the request's agent id.
  ids.current_agent_id = agent && !agent->empty() ? *agent : request.agent_id;
  // Missing ids among these become empty strings, while from_user_id and from_agent_id stay
  // optional.
  ids.trigger_project_id = text_member(extra, "trigger_project_id").value_or("");
  ids.trigger_user_id = text_member(extra, "trigger_user_id").value_or("");
  ids.from_project_id = text_member(extra, "from_project_id").value_or("");
  ids.from_user_id = text_member(extra, "from_user_id");
  ids.from_agent_id = text_member(extra, "from_agent_id");
  return ids;
}

void register_collaboration_tools(vq_core::tools::ToolRegistry& registry, const CodingToolRequest& request,
                                  const std::string& api_base_url, const std::string& api_key) {
  namespace collab = vq_tools::collaboration;
  const CommunicationIds ids = communication_ids(request);
  // Both the service address and the key must be non-empty, and a project id must be known, before
  // any tool is added.
  if (api_base_url.empty() || api_key.empty()) {
    VQ_INFO(kTarget, "Communication tools not registered (agent_delegator.api_base_url or api_key not configured)");
    return;
  }
  if (ids.current_project_id.empty()) {
    VQ_DEBUG(kTarget, "Communication tools not registered (missing current_project_id)");
    return;
  }
  const collab::SenderIds sender{ids.current_project_id, ids.current_agent_id, ids.trigger_project_id,
                                 ids.trigger_user_id};
  // Each tool gets its own service handle from CollaborationService::make with the same address
  // and key. The delegator and the project messenger share the same sender ids.
  registry.register_tool(std::make_shared<collab::AgentDelegatorTool>(
      collab::CollaborationService::make(api_base_url, api_key), sender, agent_delegator_description(ids)));
  VQ_INFO(kTarget, "AgentDelegatorTool initialized: api_base_url={}, current_project_id={}", api_base_url,
          ids.current_project_id);
  VQ_INFO(kTarget, "AgentDelegatorTool registered (current_project_id={})", ids.current_project_id);
  registry.register_tool(std::make_shared<collab::SendMessageToProjectTool>(
      collab::CollaborationService::make(api_base_url, api_key), sender, send_message_to_project_description(ids)));
  VQ_INFO(kTarget, "SendMessageToProjectTool initialized: api_base_url={}, current_project_id={}", api_base_url,
          ids.current_project_id);
  VQ_INFO(kTarget, "SendMessageToProjectTool registered (current_project_id={})", ids.current_project_id);
  // Without a trigger user id, only the delegator and the project messenger are registered. The
  // user messenger, contacts and history search all take that user.
  if (ids.trigger_user_id.empty()) return;
  registry.register_tool(std::make_shared<collab::SendMessageToUserTool>(
      collab::CollaborationService::make(api_base_url, api_key), sender, send_message_to_user_description(ids)));
  VQ_INFO(kTarget, "SendMessageToUserTool initialized: api_base_url={}, current_project_id={}", api_base_url,
          ids.current_project_id);
  VQ_INFO(kTarget, "SendMessageToUserTool registered (current_project_id={})", ids.current_project_id);
  registry.register_tool(std::make_shared<collab::ContactsTool>(collab::CollaborationService::make(api_base_url, api_key),
                                                                ids.current_project_id, ids.trigger_user_id,
                                                                get_contacts_description(ids)));
  VQ_INFO(kTarget, "ContactsTool initialized: api_base_url={}, current_project_id={}, trigger_user_id={}",
          api_base_url, ids.current_project_id, ids.trigger_user_id);
  VQ_INFO(kTarget, "ContactsTool registered (current_project_id={})", ids.current_project_id);
  const std::string workspace = request.workspace.string();
  registry.register_tool(std::make_shared<collab::SearchDiscussionHistoryTool>(
      collab::CollaborationService::make(api_base_url, api_key), workspace, ids.trigger_user_id));
  VQ_INFO(kTarget, "SearchDiscussionHistoryTool initialized: api_base_url={}, workspace={}",
          vq_tools::utils::without_trailing_slashes(api_base_url), workspace);
  VQ_INFO(kTarget, "SearchDiscussionHistoryTool registered (workspace={}, trigger_user_id={})", workspace,
          ids.trigger_user_id);
}

asio::awaitable<std::expected<vq_core::tools::ToolRegistry, std::string>> register_coding_tools(
    std::shared_ptr<const CodingToolRequest> request) {
  // The workspace from the request is made absolute before anything uses it.
  std::error_code abs_ec;
  // If the path cannot be made absolute, the request's path is used as given and then normalized
  // lexically.
  stdfs::path absolute = stdfs::absolute(request->workspace, abs_ec);
  if (abs_ec) absolute = request->workspace;
  const stdfs::path workspace_path = absolute.lexically_normal();
  // The scheduler, skill manager and share link receive this text, taken from the lexical path
  // rather than the canonical one.
  const std::string workspace_text = vq_tools::utils::path_text(workspace_path);
  const std::string& user_id = request->human_user_id;
  vq_core::tools::ToolRegistry registry;

  std::vector<std::string> allowed_paths;
  // The user's skills folder, when it can be derived, becomes the only entry of allowed_paths
  // handed to the file tools.
  if (auto skills = user_skills_path(env("SKILLS_PATH"), env("HOME"), user_id)) {
    allowed_paths.push_back(*skills);
    VQ_INFO(kTarget, "Added user skills path to allowed paths: {}", *skills);
  }

  // The lambda returns the error text, or an empty string on success. A failure is only logged,
  // and registration continues.
  auto make_workspace = [workspace_path] {
    std::error_code ec;
    stdfs::create_directories(workspace_path, ec);
    return ec ? ec.message() : std::string();
  };
  if (auto err = co_await vq_infra::blocking(std::move(make_workspace)); !err.empty())
    VQ_WARN(kTarget, "Failed to create workspace directory: {}", err);
  // Canonical once it exists, so every tool compares against the real folder.
  const stdfs::path normalized = vq_tools::utils::normalize_path(workspace_path);

  std::shared_ptr<vq_infra::checkpoint::CheckpointManager> checkpoints;
  // A failed manager leaves checkpoints null, and write_file is still registered with it.
  auto manager = co_await vq_infra::checkpoint::CheckpointManager::create(user_id, normalized,
                                                                          ".coding-agent/checkpoints", true);
  if (manager)
    checkpoints = std::move(*manager);
  else
    VQ_WARN(kTarget, "Failed to create checkpoint manager for user {}: {}", user_id, manager.error().message);

  // 1-17 but write_file: the tools every request on this workspace and user shares.
  auto shared = shared_workspace_tools(normalized, user_id, allowed_paths,
                                       [&] { return build_workspace_tools(normalized, user_id, allowed_paths); });
  registry.register_tool(shared.tools.front());
  // write_file is made per request because it carries this request's session id and checkpoint
  // manager. It is placed second, right after read_file.
  registry.register_tool(std::make_shared<vq_tools::file::WriteFileTool>(normalized, user_id, allowed_paths,
                                                                        checkpoints, request->session_id));
  for (auto tool = std::next(shared.tools.begin()); tool != shared.tools.end(); ++tool)
    registry.register_tool(*tool);
  // 18: schedule_task unless is_trigger_task(); 19: skill_manager; 20: deliver_result; 21: create_share_link.
  register_scheduler(registry, *request, workspace_text);
  co_await register_skill_manager(registry, normalized, workspace_text, user_id);
  registry.register_tool(std::make_shared<vq_tools::delivery::DeliverResultTool>());
  // The share link tool needs both SHARE_JWT_SECRET and SHARE_API_BASE set and non-empty.
  if (env("SHARE_JWT_SECRET").value_or("").empty() || env("SHARE_API_BASE").value_or("").empty())
    VQ_INFO(kTarget, "create_share_link not registered (SHARE_JWT_SECRET or SHARE_API_BASE not set)");
  else
    registry.register_tool(std::make_shared<vq_tools::share::ShareLinkTool>(workspace_text, user_id));
  // 22-26: the communication tools, when agent_delegator.api_base_url, agent_delegator.api_key and
  // communication_ids().current_project_id are all set (24-26 also need trigger_user_id).
  const auto& delegator = vq_core::config::domains::agent_delegator::config();
  // The collaboration tools come last and may add nothing; the registry is returned either way.
  register_collaboration_tools(registry, *request, delegator.api_base_url, delegator.api_key);

  VQ_INFO(kTarget, "Coding tools registered successfully in workspace: {}", workspace_text);
  co_return registry;
}

}  // namespace vq_agent_coding::tools
