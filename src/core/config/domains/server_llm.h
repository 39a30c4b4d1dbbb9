#pragma once
// The server's own model providers, from the `llm_providers` section: only
// entries that are enabled and name a model.
#include <cstdint>
#include <map>
#include <string>

namespace vq_core::config::domains::server_llm {

struct ServerLlmProviderConfig {
  bool enabled = true;  // entries that are not enabled are left out
  bool is_default = false;
  std::string api_key;
  std::string access_key;
  std::string secret_key;
  std::string api_base;
  std::string model_name;
  bool streaming = false;
  double temperature = 0.7;
  std::uint32_t max_tokens = 4000;

  bool operator==(const ServerLlmProviderConfig&) const = default;
};

using ServerLlmConfig = std::map<std::string, ServerLlmProviderConfig>;

const ServerLlmConfig& config();
ServerLlmConfig load();

}  // namespace vq_core::config::domains::server_llm
