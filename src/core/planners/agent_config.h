#pragma once
// What the planner and its prompters read of one agent request's client
// configuration. The agent session API builds it from the request and shares
// it with the prompter and the agent system.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

namespace vq_core::planners {

struct AgentClientConfig {
  std::string agent_id;
  std::string agent_type;
  std::string agent_engine = "TovrinAgent";
  // "preferred_llm_model" or "preferred_model" of the request's agent configuration.
  std::optional<std::string> preferred_model;
  // Every key of the request's agent configuration that is not a field above
  // ("execution_mode", "timezone", ...).
  std::map<std::string, nlohmann::ordered_json> additional;
  // The request's "extra_data" object ("source", ...).
  std::map<std::string, nlohmann::ordered_json> extra_data;
  std::optional<std::string> app_id;

  // The text under `key` of `additional` (or of `extra_data`); none when
  // absent or not a string.
  std::optional<std::string> additional_text(const std::string& key) const;
  std::optional<std::string> extra_text(const std::string& key) const;
};

}  // namespace vq_core::planners
