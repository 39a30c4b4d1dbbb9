#pragma once
// The model provider entries of the server configuration (`llm_providers`):
// each either the router form, carrying the model router's settings, or the
// direct form.
#include "core/config/value.h"
#include "infra/json/json.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace vq_core::llm::config {

inline constexpr const char* kDefaultModelsPath = "agent_ai/llm_handlers/default_models.yaml";

struct RouterConfig {
  std::string routing_strategy = "simple-shuffle";
  std::string config_path = kDefaultModelsPath;
  std::uint32_t num_retries = 1;
  std::uint32_t allowed_fails = 3;
  bool verbose = false;
  bool enable_fallbacks = true;
  bool operator==(const RouterConfig&) const = default;
};

struct ModelCapabilities {
  bool streaming = false;
  bool tool_calling = false;
  bool function_calling = false;
  bool multimodal = false;
  bool json_mode = false;
  bool operator==(const ModelCapabilities&) const = default;
};

struct ModelConfig {
  std::string name;
  std::optional<ModelCapabilities> capabilities;
  std::optional<vq_infra::json::Json> parameters;
  bool operator==(const ModelConfig&) const = default;
};

struct SystemConfig {
  bool enable_streaming = false;
  std::optional<std::string> streaming_field_filter;
  std::uint64_t timeout = 0;
  std::uint32_t retry_count = 0;
  bool debug_mode = false;
  bool operator==(const SystemConfig&) const = default;
};

struct RouterSystemConfig : SystemConfig {
  RouterConfig router_config;
  bool operator==(const RouterSystemConfig&) const = default;
};

struct AuthConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  std::optional<std::string> region;
  std::optional<std::string> api_base;
  bool operator==(const AuthConfig&) const = default;
};

struct RouterProviderSettings {
  std::optional<ModelConfig> model;
  RouterSystemConfig system;
  bool operator==(const RouterProviderSettings&) const = default;
};

struct DirectProviderSettings {
  std::optional<std::string> provider_type;
  std::optional<AuthConfig> auth;
  std::optional<ModelConfig> model;
  std::optional<SystemConfig> system;
  bool operator==(const DirectProviderSettings&) const = default;
};

struct ProviderConfig {
  bool enabled = false;
  bool is_default = false;
  std::variant<RouterProviderSettings, DirectProviderSettings> settings;
  bool operator==(const ProviderConfig&) const = default;
};

// Reads one `router_config` value.
std::expected<RouterConfig, std::string> read_router_config(const vq_core::config::Value& value);

// Reads the whole `llm_providers` section (a mapping of name to entry).
std::expected<std::map<std::string, ProviderConfig>, std::string> read_provider_settings(
    const vq_core::config::Value& section);

// The entry that is enabled and default, else the first enabled one; its
// name, or nothing when no entry is enabled.
std::optional<std::string> default_provider(const std::map<std::string, ProviderConfig>& providers);

}  // namespace vq_core::llm::config
