#pragma once
// One tool as described to the model: the registry hands these out and the
// model provider copies them into the gateway's tool form.
#include <nlohmann/json.hpp>

#include <string>

namespace vq_core::tools {

struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::ordered_json parameters;  // the JSON Schema of the tool's arguments
};

}  // namespace vq_core::tools
