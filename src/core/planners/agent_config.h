#pragma once
// The client configuration of one agent request: its ids, the agent's
// profile and workspace, the engine, the model preference, turn and thinking
// limits and free-form settings. Read from the request (its top-level fields
// and `data.context_info.agent_config`); shared read-only with the tool set,
// the prompters, the planner, the agent system and the output path.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vq_core::planners {

struct AgentClientConfig {
  std::string agent_id;
  std::string agent_type;
  std::string org_id = "org_demo";
  std::string human_user_id = "user_demo";
  std::string session_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> app_id;
  std::optional<std::string> restart_before_session;
  std::string agent_engine = "TovrinAgent";
  std::string name = "Agent";
  std::string role = "Assistant";
  std::string expertise = "General";
  std::filesystem::path workspace = "/tmp";
  std::uint64_t max_conversation_items = 50;
  bool status_update_for_debug_plan = false;
  bool status_update_for_debug_tools = false;
  // "preferred_llm_model" or "preferred_model" of the request's agent configuration.
  std::optional<std::string> preferred_model;
  std::uint32_t max_turns = 20;
  bool enable_thinking = true;
  std::uint32_t thinking_budget = 10000;
  std::optional<std::string> thinking_effort;
  bool enable_post_execution = false;
  // The agent configuration's metadata: every key of it but the profile keys
  // above ("execution_mode", "timezone", "preferred_model", ...); the agent
  // assembly adds "system_prompt" and "resume" for the Claude engine.
  std::map<std::string, nlohmann::ordered_json> additional;
  // The request's "extra_data" object ("source", ...).
  std::map<std::string, nlohmann::ordered_json> extra_data;
  // The request's "context_info" object ("source" is "trigger" for the runs
  // of scheduled tasks).
  std::map<std::string, nlohmann::ordered_json> context_info;

  // From the agent request as a JSON object. Errors: "Missing 'data' field",
  // "Missing 'context_info' field", "Missing or invalid 'agent_config' field",
  // "Missing 'agent_type' field".
  static std::expected<AgentClientConfig, std::string> from_message(const nlohmann::ordered_json& message);

  // The text under `key` of `additional` (or of `extra_data`); none when
  // absent or not a string.
  std::optional<std::string> additional_text(const std::string& key) const;
  std::optional<std::string> extra_text(const std::string& key) const;
};

}  // namespace vq_core::planners
