/*
 * Assembles the server at startup. build_app creates the long-lived services in order (LLM
 * registry, conversation store, projects folder, trigger system in local mode, terminal manager,
 * project deletion, agent state) from environment settings or config, and build_routes wires them
 * into one router. Failures the server cannot run without end the process through fatal, while
 * optional parts such as persistence and profile downloads only log a warning and stay absent. The
 * result also carries callbacks that start the trigger loops once the port is known and stop
 * background work at shutdown.
 */
#include "server/app.h"

#include "agents/coding/profile_downloads.h"
#include "core/config/domains/conversation.h"
#include "core/config/domains/server_llm.h"
#include "core/conversation/service.h"
#include "core/llm/assembly.h"
#include "infra/fs/home.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "server/api/agent_sse.h"
#include "server/api/comments.h"
#include "server/api/files.h"
#include "server/api/git.h"
#include "server/api/llm_logs.h"
#include "server/api/llm_models.h"
#include "server/api/llm_proxy.h"
#include "server/api/projects.h"
#include "server/api/search.h"
#include "server/api/skills.h"
#include "server/api/system.h"
#include "server/api/terminal.h"
#include "server/api/triggers.h"
#include "server/services/projects/deletion_manager.h"
#include "server/services/terminal/manager.h"
#include "server/middleware/cors.h"
#include "server/middleware/error_handler.h"
#include "trigger/background.h"
#include "trigger/manager.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vq_server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vq_server::server";
// 100 MiB (100 × 1,048,576), applied to the file routes only.
constexpr std::size_t kFileRoutesBodyLimit = 104'857'600;

std::optional<std::string> env(const char* name) {
  // A null from env_setting becomes nullopt; any other value is copied into a string.
  const char* v = vq_infra::process::env_setting(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // Flushes every open output stream first, because _Exit ends the process without running
  // destructors or atexit handlers.
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct States {
  std::shared_ptr<AppState> app;
  std::shared_ptr<ProjectPathState> project_path;
  std::shared_ptr<TerminalManager> terminal_manager;
  std::shared_ptr<vq_trigger::TriggerManager> trigger_manager;  // local mode only
  std::shared_ptr<api::projects::ProjectsRouterState> projects;
  std::shared_ptr<api::agent_sse::AgentRouteState> agent;
};

// The route table, built in a fixed order; a layer wraps only what is in the
// router when it is applied.
http::Router build_routes(const States& states) {
  http::Router root;
  root.get("/health", api::system::health_handler());
  root.get("/api/sandbox/domains-health", api::system::domains_health_handler());
  root.merge(api::agent_sse::routes(states.agent));
  root.merge(api::llm_logs::routes());
  root.nest("/api/llm", api::llm_models::routes(vq_core::config::domains::server_llm::config()));
  root.nest("/v1", api::llm_proxy::routes(states.app->llm_registry));

  // The "/api/coding" nest: each area's router is merged here in order
  // (cross-project, comments, files (100 MiB bodies), git, search, projects, skills).
  http::Router coding;
  coding.merge(api::projects::cross_project_routes(states.projects));
  coding.merge(api::comments::routes(states.project_path));
  // The body limit is set on the files router before merging, so the larger limit covers only its
  // routes.
  coding.merge(api::files::routes(states.project_path).body_limit(kFileRoutesBodyLimit));
  coding.merge(api::git::routes(states.project_path));
  coding.merge(api::search::routes(states.project_path));
  coding.merge(api::projects::routes(states.projects));
  coding.merge(api::skills::routes(states.project_path));
  root.nest("/api/coding", std::move(coding));

  http::Router terminal;
  terminal.post("/sandbox", api::system::sandbox_handler());
  terminal.get("/ws/terminal", api::terminal::terminal_ws_handler(states.terminal_manager));
  root.merge(std::move(terminal));

  // Present only when start_trigger_system returned a manager, which needs VELQUIN_LOCAL_MODE to
  // be exactly "true".
  if (states.trigger_manager) root.nest("/api/v1", api::triggers::routes(states.trigger_manager));

  root.fallback(middleware::not_found_fallback);
  // Layers are applied after every route is added, so both wrap all of them; cors, applied last,
  // also wraps the error handler and so sees its responses.
  root.layer(middleware::error_handler);
  root.layer(middleware::cors);
  return root;
}

// The shared conversation store; the server runs without persistence when it
// cannot be opened.
asio::awaitable<std::shared_ptr<vq_core::conversation::ConversationService>> open_conversation_service() {
  using vq_core::conversation::ConversationService;
  using vq_core::conversation::ConversationStoreSettings;
  constexpr const char* kAgentTarget = "vq_server::api::agent_sse";
  auto settings = ConversationStoreSettings::from_config(vq_core::config::domains::conversation::repository_config());
  // A store that fails to open is logged under the agent routes' target and yields nullptr, the
  // absent service that AppState documents.
  auto service = co_await ConversationService::create(std::nullopt, std::move(settings));
  if (!service) {
    VQ_WARN(kAgentTarget, "Failed to create ConversationService: {}, continuing without persistence",
            service.error().message);
    co_return nullptr;
  }
  VQ_INFO(kAgentTarget, "ConversationService initialized");
  co_return std::move(*service);
}

// Local mode only: the trigger database, its tables and the repair of runs a
// restart cut short. The server does not run in local mode without them.
std::shared_ptr<vq_trigger::TriggerManager> start_trigger_system() {
  // Compared case-sensitively with "true", unlike USE_DIRECT_PROJECT_PATH, which is lowered first;
  // any other value or an unset variable skips the trigger system.
  if (env("VELQUIN_LOCAL_MODE") != "true") {
    VQ_INFO(kTarget, "Trigger system not embedded (VELQUIN_LOCAL_MODE != true)");
    return nullptr;
  }
  auto settings = vq_trigger::TriggerSettings::resolve(vq_trigger::TriggerServerConfig::load());
  auto manager = vq_trigger::TriggerManager::create(std::move(settings));
  // Once local mode is requested, a failed start ends the process rather than running without
  // triggers.
  if (!manager) fatal("Failed to init embedded trigger system: " + manager.error());
  VQ_INFO(kTarget, "Trigger system embedded (VELQUIN_LOCAL_MODE=true)");
  return std::move(*manager);
}

}  // namespace

fs::path expand_home(const std::string& path) {
  return vq_infra::fs::expand_tilde(path, vq_infra::fs::HomeRule::Variable);
}

ProjectPathState project_path_state_from_env() {
  ProjectPathState s;
  auto base = env("CODING_PROJECTS_BASE_PATH");
  // CODING_PROJECTS_BASE_PATH wins over PROJECTS_BASE_PATH; with neither, the default
  // ~/.velquin/workspace has its tilde expanded.
  if (!base) base = env("PROJECTS_BASE_PATH");
  s.base_path = expand_home(base.value_or("~/.velquin/workspace"));
  s.use_direct_project_path = lower(env("USE_DIRECT_PROJECT_PATH").value_or("false")) == "true";
  s.max_upload_mib = 100;
  if (auto mib = env("MAX_UPLOAD_SIZE_MIB")) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(mib->data(), mib->data() + mib->size(), v);
    // Only a string made entirely of digits that fits in 64 bits replaces the default: "50" gives
    // 50 and so 52,428,800 bytes, while "50MB", "-1" or an empty value keeps 100.
    if (ec == std::errc() && end == mib->data() + mib->size() && !mib->empty()) s.max_upload_mib = v;
  }
  s.max_upload_bytes = s.max_upload_mib * 1'048'576;
  return s;
}

asio::awaitable<BuiltApp> build_app() {
  States states;
  states.app = std::make_shared<AppState>();
  // Model layer and conversation service are connected here as they are built.
  auto llm_registry = co_await vq_core::llm::build_llm_registry();
  // The registry is built first because AppState and, below, the agent state both hold it.
  if (!llm_registry) fatal("Failed to build LLM registry at startup: " + llm_registry.error());
  states.app->llm_registry = std::move(*llm_registry);
  states.app->conversation_service = co_await open_conversation_service();
  api::llm_proxy::warn_when_unguarded();

  states.project_path = std::make_shared<ProjectPathState>(project_path_state_from_env());
  std::error_code ec;
  // create_directories succeeds on an existing folder, so only an error reported in ec ends the
  // process.
  fs::create_directories(states.project_path->base_path, ec);
  if (ec) {
    fatal("Failed to create projects base directory " + states.project_path->base_path.string() +
          ": " + ec.message());
  }
  VQ_INFO(kTarget, "Projects base path initialized: {}", states.project_path->base_path.string());

  states.trigger_manager = start_trigger_system();
  states.terminal_manager = std::make_shared<TerminalManager>(TerminalLimits::from_env());
  // One deletion manager with two workers serves the server's whole life.
  states.projects = std::make_shared<api::projects::ProjectsRouterState>(api::projects::ProjectsRouterState{
      states.project_path->base_path, std::make_shared<services::projects::ProjectDeletionManager>(2)});

  states.agent = std::make_shared<api::agent_sse::AgentRouteState>();
  // The agent routes share the same registry and conversation service pointers as AppState, so a
  // null service here also means no persistence.
  states.agent->llm_registry = states.app->llm_registry;
  states.agent->conversation_service = states.app->conversation_service;
  states.agent->projects_base = states.project_path->base_path;
  if (auto downloads = vq_agent_coding::prompter::ProfileDownloads::create(
          vq_agent_coding::prompter::ProfileDownloadSettings::from_env())) {
    states.agent->profile_downloads = std::move(*downloads);
  } else {
    VQ_WARN(kTarget, "Agent profile files will not be downloaded: {}", downloads.error());
  }
  api::agent_sse::register_claude_engine(api::agent_sse::claude_code_engine());

  BuiltApp app;
  app.router = build_routes(states);
  app.terminal_manager = states.terminal_manager;
  if (auto manager = states.trigger_manager) {
    // The executor of the coroutine running build_app is captured so the trigger tasks start on it
    // later.
    auto ex = co_await asio::this_coro::executor;
    // One stop flag is shared by the port callback, which passes it to the background tasks, and
    // by the shutdown callback, which sets it.
    auto stop = vq_trigger::make_stop_flag();
    app.port_callback = [manager, ex, stop](std::uint16_t port) {
      vq_trigger::start_trigger_background_tasks(manager, port, ex, stop);
    };
    app.shutdown_callback = [stop] { stop->store(true); };
  }
  if (auto downloads = states.agent->profile_downloads) {
    // Wraps any earlier shutdown callback: downloads stop first, and then, in local mode, the
    // trigger flag is set; with neither part present, shutdown_callback stays empty.
    app.shutdown_callback = [downloads, then = std::move(app.shutdown_callback)] {
      // No download may be under way when the process exits.
      downloads->stop();
      if (then) then();
    };
  }
  co_return app;
}

}  // namespace vq_server
