/*
 * Builds one request's agent system and starts it. Tools come from the request's configuration. A
 * conversation memory, a prompter chosen by agent type and an LLM planner follow. An engine is
 * then picked: the registered ClaudeAgent hook, or the planning agent factory for anything else.
 * The system is created on the agent executor, handed to the session, the session subscribes to
 * its signals, and only then is the system started. Each failure comes back as the HTTP response
 * to send.
 */
#include <boost/asio/this_coro.hpp>

#include "agents/coding/prompter.h"
#include "agents/coding/tools.h"
#include "core/conversation/local_context_writer.h"
#include "core/agent_system/planning_agent.h"
#include "core/conversation/memory.h"
#include "core/llm/prompt_logger.h"
#include "core/llm/registry.h"
#include "core/planners/planner.h"
#include "core/planners/prompter.h"
#include "core/tools/executor.h"
#include "infra/log/log.h"
#include "infra/object_storage/object_storage.h"
#include "server/api/agent_sse_routes.h"
#include "server/api/system.h"
#include "tools/utils/paths.h"

namespace vq_server::api::agent_sse {

namespace {

constexpr const char* kTarget = "vq_server::api::agent_sse";
using vq_core::planners::AgentClientConfig;
namespace agent_system = vq_core::agent_system;

std::mutex g_engine_mutex;
// Only `register_claude_engine` writes it; `claude_engine` reads it without the lock.
ClaudeEngine g_claude_engine;  // guarded by g_engine_mutex for writes; set before serving

http::Response failure(unsigned status, const std::string& text) { return http::Response::text(status, text); }

// Copies the identity, workspace and chat fields one by one into a fresh request. The three maps
// are copied entry by entry, and `additional` lands in `agent_settings`.
std::shared_ptr<const vq_agent_coding::tools::CodingToolRequest> tool_request(const AgentClientConfig& c) {
  auto r = std::make_shared<vq_agent_coding::tools::CodingToolRequest>();
  r->agent_id = c.agent_id;
  r->agent_type = c.agent_type;
  r->agent_name = c.name;
  r->org_id = c.org_id;
  r->human_user_id = c.human_user_id;
  r->workspace = c.workspace;
  r->app_id = c.app_id;
  r->chat_id = c.chat_id;
  for (const auto& [k, v] : c.extra_data) r->extra_data[k] = v;
  for (const auto& [k, v] : c.context_info) r->context_info[k] = v;
  for (const auto& [k, v] : c.additional) r->agent_settings[k] = v;
  r->session_id = c.session_id;
  // In local mode this server answers the scheduled-task API itself.
  if (auto port = api::system::bound_port(); port && vq_tools::utils::is_local_mode())
    r->own_api_base = "http://127.0.0.1:" + std::to_string(*port);
  return r;
}

// The memory is keyed by chat id ("default" without one). Its identity falls back to "default_app"
// and to the "code" execution mode, and its context writer works in the request's workspace.
std::shared_ptr<vq_core::conversation::ConversationMemory> conversation_for(
    const AgentClientConfig& c, std::shared_ptr<vq_core::conversation::ConversationService> service) {
  auto writer = std::make_shared<const vq_core::conversation::LocalContextWriter>(c.workspace);
  auto memory = std::make_shared<vq_core::conversation::ConversationMemory>(
      c.chat_id.value_or("default"), c.max_conversation_items, std::move(service), c.restart_before_session);
  memory->set_identity(vq_core::conversation::MemoryIdentity{c.app_id.value_or("default_app"), c.session_id,
                                                             c.additional_text("execution_mode").value_or("code"),
                                                             std::move(writer)});
  return memory;
}

// Missing agent profile files come from the object storage's public address
// (its content-delivery address in local mode), read per request as the
// other object-storage users read their settings, through the server's one
// downloader.
vq_agent_coding::prompter::CodingPrompterSettings coding_prompter_settings(const AgentRouteState& state) {
  // Read from the environment on every call, so each request sees the current storage settings.
  const auto storage = vq_infra::object_storage::StorageSettings::from_env();
  vq_agent_coding::prompter::CodingPrompterSettings settings;
  settings.template_base_url = vq_agent_coding::prompter::agent_template_base_url(storage.public_url, storage.cdn_url);
  settings.downloads = state.profile_downloads;
  return settings;
}

std::shared_ptr<const vq_core::planners::Prompter> prompter_for(const AgentRouteState& state,
                                                                 std::shared_ptr<const AgentClientConfig> config,
                                                                 const vq_core::tools::ToolRegistry& tools) {
  // Only the exact type "coding_agent" gets the coding prompter; any other type, an empty one
  // included, gets the default prompter.
  if (config->agent_type == "coding_agent") {
    VQ_INFO(kTarget, "Creating CodingAgentPrompter for agent_type: {}", config->agent_type);
    return std::make_shared<vq_agent_coding::prompter::CodingAgentPrompter>(
        config->workspace.string(), coding_prompter_settings(state), config, tools, state.llm_registry);
  }
  VQ_INFO(kTarget, "Creating DefaultAgentPrompter for agent_type: {}", config->agent_type);
  return std::make_shared<vq_core::planners::DefaultAgentPrompter>(*config, tools, state.llm_registry);
}

// The request's settings the planning agent acts on: who its answers are
// from, which debug updates it sends, whether it reviews a finished batch.
agent_system::AgentEntityConfig entity_config(const AgentClientConfig& c) {
  agent_system::AgentEntityConfig config;
  config.chat_id = c.chat_id;
  config.agent_name = c.name;
  config.human_user_id = c.human_user_id;
  config.enable_post_execution = c.enable_post_execution;
  config.debug_plan_updates = c.status_update_for_debug_plan;
  config.debug_tool_updates = c.status_update_for_debug_tools;
  return config;
}

// Renders an optional for the log: a chat "abc" shows as Some("abc"), an absent one as None.
std::string debug_text(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

}  // namespace

// An engine without an `assemble` hook leaves ClaudeAgent requests failing with 501.
void register_claude_engine(ClaudeEngine engine) {
  std::lock_guard lock(g_engine_mutex);
  g_claude_engine = std::move(engine);
}

// Returns a reference into the global, so every registration has to come before requests are
// served.
const ClaudeEngine& claude_engine() { return g_claude_engine; }

// Failures map to statuses this way: 500 when tools, the Claude setup or the start fail, and 501
// when the ClaudeAgent engine has no hook.
asio::awaitable<std::expected<void, http::Response>> assemble_and_start(
    const AgentRouteState& state, std::shared_ptr<const AgentClientConfig> config, std::shared_ptr<AgentSession> session,
    agent_system::OutputCallback output) {
  // 1. Tools.
  auto tools = co_await vq_agent_coding::tools::register_coding_tools(tool_request(*config));
  if (!tools) {
    VQ_ERROR(kTarget, "Failed to setup coding tools: {}", tools.error());
    co_return std::unexpected(failure(500, "Failed to setup tools: " + tools.error()));
  }
  auto tool_registry = std::make_shared<vq_core::tools::ToolRegistry>(std::move(*tools));
  const auto tool_names = tool_registry->list_names();
  VQ_INFO(kTarget, "Registered {} coding agent tools", tool_names.size());

  // 2-4. Conversation, prompter, planner.
  auto memory = conversation_for(*config, state.conversation_service);
  auto prompter = prompter_for(state, config, *tool_registry);
  auto planner = std::make_shared<vq_core::planners::LLMBasedPlanner>(
      state.llm_registry, prompter, std::make_shared<vq_core::llm::PromptLogger>(), true, config->workspace.string());

  // 5. Engine, on a private copy of the configuration.
  AgentClientConfig own = *config;
  agent_system::PlanningAgentSetup planning;
  agent_system::ClaudeAgentSetup claude;
  // Exactly one of `planning` and `claude` is filled. The other stays default-constructed and goes
  // to AutoSystem as it is.
  if (own.agent_engine == "ClaudeAgent") {
    const auto& engine = claude_engine();
    if (!engine.assemble) {
      VQ_ERROR(kTarget, "The ClaudeAgent engine is not available on this server");
      co_return std::unexpected(failure(501, "The ClaudeAgent engine is not available on this server"));
    }
    ClaudeAssembly assembly{own, prompter, tool_names, tool_registry, state.llm_registry};
    auto setup = co_await engine.assemble(assembly);
    if (!setup) co_return std::unexpected(failure(500, "Failed to start AutoSystem: " + setup.error()));
    claude = std::move(*setup);
  } else {
    // Any other name, an empty one included, runs as TovrinAgent. The rewritten name is the one
    // the planning agent and the AutoSystem config see.
    if (own.agent_engine != "TovrinAgent") {
      VQ_WARN(kTarget, "Unknown agent_engine '{}', falling back to TovrinAgent", own.agent_engine);
      own.agent_engine = "TovrinAgent";
    }
    VQ_INFO(kTarget, "Created TovrinAgent {} for chat {} (engine={}, type={})", own.agent_id, debug_text(own.chat_id),
            own.agent_engine, own.agent_type);
    agent_system::AgentEntityParts parts;
    parts.config = entity_config(own);
    parts.memory = memory;
    // The planning agent gets the normalised copy, not the caller's configuration.
    auto own_shared = std::make_shared<const AgentClientConfig>(own);
    planning = state.planning_agent(
        PlanningAgentInputs{std::move(parts), planner, tool_registry, state.llm_registry, std::move(own_shared)});
  }

  // 6. The agent system.
  asio::any_io_executor ex = state.agent_executor;
  // With no agent executor configured, the system runs on the request's own executor, the one this
  // coroutine resumes on.
  if (!ex) ex = co_await asio::this_coro::executor;
  auto system = agent_system::AutoSystem::create(
      ex, agent_system::AutoSystemConfig{own.agent_id, own.agent_type, own.agent_engine}, std::move(output),
      std::move(planning), std::move(claude));
  // Set before subscribing: a signal handled by the session (its release or supersede) reads the
  // system to cancel and shut it down.
  session->set_system(system);

  // 7. Listeners, subscribed before the start so no early signal is missed.
  co_await session->subscribe(ex);

  // 8. Start.
  VQ_INFO(kTarget, "About to call auto_system.start()...");
  // Start runs after the subscriptions exist. A takeover or lost subscription during the start is
  // held by the session until the request calls `started`.
  auto started = co_await system->start();
  if (!started) {
    VQ_ERROR(kTarget, "Failed to start AutoSystem: {}", started.error());
    co_return std::unexpected(failure(500, "Failed to start AutoSystem: " + started.error()));
  }
  VQ_INFO(kTarget, "auto_system.start() completed successfully");
  co_return std::expected<void, http::Response>{};
}

// The default factory held in AgentRouteState. It moves the entity parts and the planner, tools
// and LLM registry into a plain planning agent; it ignores the configuration copy it is given.
PlanningAgentFactory builtin_planning_agent() {
  return [](PlanningAgentInputs inputs) {
    return agent_system::make_planning_agent(
        std::move(inputs.parts), agent_system::PlanningAgentServices{std::move(inputs.planner),
                                                                     std::move(inputs.tool_registry),
                                                                     std::move(inputs.llm_registry)});
  };
}

}  // namespace vq_server::api::agent_sse
