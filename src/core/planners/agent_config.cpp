#include "core/planners/agent_config.h"

namespace vq_core::planners {
namespace {

std::optional<std::string> text_of(const std::map<std::string, nlohmann::ordered_json>& values,
                                   const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

}  // namespace

std::optional<std::string> AgentClientConfig::additional_text(const std::string& key) const {
  return text_of(additional, key);
}

std::optional<std::string> AgentClientConfig::extra_text(const std::string& key) const {
  return text_of(extra_data, key);
}

}  // namespace vq_core::planners
