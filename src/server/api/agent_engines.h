#pragma once
// The agents a request can run, behind two seams: the planning agent factory
// (the built-in engine) and the Claude engine's hooks, registered once at
// start-up. Without registered hooks a "ClaudeAgent" request is refused with
// 501 and a Claude rollback fails; nothing falls back silently.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agent_system/autosystem.h"
#include "core/planners/agent_config.h"

namespace vq_core::llm {
class LLMRegistry;
}
namespace vq_core::planners {
class LLMBasedPlanner;
class Prompter;
}  // namespace vq_core::planners
namespace vq_core::tools {
class ToolRegistry;
}
namespace vq_core::conversation {
class ConversationService;
}

namespace vq_server::api::agent_sse {

// What the planning agent of one request is made from.
struct PlanningAgentInputs {
  vq_core::agent_system::AgentEntityParts parts;
  std::shared_ptr<vq_core::planners::LLMBasedPlanner> planner;
  std::shared_ptr<vq_core::tools::ToolRegistry> tool_registry;
  std::shared_ptr<vq_core::llm::LLMRegistry> llm_registry;
  std::shared_ptr<const vq_core::planners::AgentClientConfig> config;
};
using PlanningAgentFactory = std::function<vq_core::agent_system::PlanningAgentSetup(PlanningAgentInputs)>;

// The server's own planning agent.
PlanningAgentFactory builtin_planning_agent();

// The Claude engine's share of one request's assembly. `config` is the
// request's private copy: the hook adds "system_prompt" and, when the chat
// has a Claude session, "resume" to its metadata.
struct ClaudeAssembly {
  vq_core::planners::AgentClientConfig& config;
  std::shared_ptr<const vq_core::planners::Prompter> prompter;
  std::vector<std::string> tool_names;
  std::shared_ptr<const vq_core::tools::ToolRegistry> tool_registry;
  std::shared_ptr<const vq_core::llm::LLMRegistry> llm_registry;
};

// A rollback of the chat's Claude turns from `target_session` on.
struct ClaudeRollbackRequest {
  std::string chat_id;
  std::string org_id;
  std::string human_user_id;
  std::optional<std::string> app_id;
  std::string current_session;
  std::string target_session;
  std::filesystem::path workspace;
};

struct ClaudeRollbackOutcome {
  bool success = false;
  std::optional<std::string> failure;  // "No session chain found", ...
  bool files_restored = false;
  std::optional<std::string> error;    // the rollback could not run at all
};

// The record of a completed Claude turn, for the chat's session chain.
struct ClaudeTurnRecord {
  std::string chat_id;
  std::string claude_session_id;
  std::string client_session_id;
  std::string org_id;
  std::string human_user_id;
  std::optional<std::string> app_id;
};

struct ClaudeEngine {
  std::function<boost::asio::awaitable<std::expected<vq_core::agent_system::ClaudeAgentSetup, std::string>>(
      ClaudeAssembly&)>
      assemble;
  std::function<boost::asio::awaitable<ClaudeRollbackOutcome>(ClaudeRollbackRequest)> rollback;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(ClaudeTurnRecord)> push_session_record;
};

// The Claude Code engine over the process's Claude session store.
ClaudeEngine claude_code_engine();

// Set once at start-up, before requests are served.
void register_claude_engine(ClaudeEngine engine);
const ClaudeEngine& claude_engine();

}  // namespace vq_server::api::agent_sse
