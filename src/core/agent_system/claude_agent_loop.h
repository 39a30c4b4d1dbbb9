#pragma once
// The Claude Code agent's loop: one Claude Code turn per "user_request",
// driven through the Claude Code client, with every message the program
// reports turned into the agent events the planning agent also emits.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/agent_system/claude_agent_entity.h"
#include "core/agent_system/claude_message_adapter.h"
#include "core/agent_system/claude_permission.h"
#include "core/llm/config/llm_config.h"
#include "wrenlow/messages.h"
#include "wrenlow/options.h"

namespace vq_core::agent_system {

// What a turn reads of the request's agent configuration. The configuration
// handed to ClaudeAgentSetup is a JSON object with these keys: "org_id",
// "human_user_id", "session_id", "agent_id", "chat_id", "app_id",
// "preferred_llm_model", "workspace", "max_turns", "enable_thinking",
// "thinking_budget" and "metadata" (the request's extra entries, of which
// "resume", "system_prompt" and "execution_mode" are read).
struct ClaudeTurnSettings {
  claude_message_adapter::SessionIdentity identity;
  std::optional<std::string> preferred_llm_model;
  std::optional<std::filesystem::path> workspace;
  std::int32_t max_turns = 20;
  std::optional<bool> enable_thinking;
  std::int32_t thinking_budget = 10000;
  std::optional<std::string> resume;
  std::optional<std::string> system_prompt;
  bool plan_only = false;

  static ClaudeTurnSettings from_config(const Json& config);
};

struct ClaudeAgentDeps {
  // Where every run's options start; the server leaves it at the defaults.
  wrenlow::ClaudeCodeOptions base_options;
  // The LLM configuration of a turn; default: the default models file.
  std::function<std::expected<llm::config::LLMConfig, std::string>()> load_llm_config;
  DeniedTools* approvals = nullptr;  // default: the process-wide record
  // Keeps the checkpoint a turn's prompt got, under the request's chat and
  // client session, before the turn's result goes out; none: not kept.
  std::function<boost::asio::awaitable<void>(const claude_message_adapter::SessionIdentity&, std::string)>
      record_checkpoint;
};

ClaudeAgentLoop make_claude_agent_loop(ClaudeAgentDeps deps = {});

// The model of a turn: a configured Claude engine model by name (any letter
// case, blanks around ignored), a Bedrock id or ARN as given, a short name of
// the fixed table, else the preferred text unchanged; the default model
// without a preference.
std::string resolve_claude_model(const std::optional<std::string>& preferred, const llm::config::LLMConfig& config);
// The Claude Code process's environment for the configured model.
std::map<std::string, std::string> claude_env_for_model(const std::optional<std::string>& preferred,
                                                        const llm::config::LLMConfig& config);
// The "usage_info" of a finished turn.
Json build_usage_info(const wrenlow::ResultMessage& result, const std::string& resolved_model,
                      const std::optional<std::string>& preferred, std::chrono::system_clock::time_point started,
                      std::string request_id);

}  // namespace vq_core::agent_system
