#pragma once
// The model configuration: which providers exist, which models each serves,
// how each model is called and what it can do, and which models the Claude
// Code engine may use. Read once from YAML, then shared read-only.
#include "core/llm/provider.h"
#include "infra/json/json.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_core::llm::config {

struct LLMAuthConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  std::optional<std::string> region;
};

struct LiteLLMParams {
  std::string model;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  std::optional<double> timeout;
  std::optional<std::uint32_t> weight;
  std::optional<std::string> aws_access_key_id;
  std::optional<std::string> aws_secret_access_key;
  std::optional<std::string> aws_region_name;
  std::optional<std::string> model_id;
  std::optional<double> input_cost_per_token;
  std::optional<double> output_cost_per_token;
  std::optional<double> cache_read_input_token_cost;
  std::optional<double> cache_creation_input_token_cost;
  std::optional<std::string> vertex_project;
  std::optional<std::string> vertex_location;
  std::optional<std::string> vertex_credentials;
  std::optional<std::string> api_version;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> custom_llm_provider;
  std::optional<std::string> base_model;
  std::optional<double> stream_timeout;
  std::optional<std::uint32_t> max_retries;
  std::optional<std::string> reasoning_effort;
  std::optional<std::vector<vq_infra::json::Json>> cache_control_injection_points;
  // Every key the record does not list, converted to JSON.
  std::map<std::string, vq_infra::json::Json> extra_params;
};

struct LLMModelInfo {
  bool supports_streaming = false;
  bool supports_tool_calling = false;
  bool supports_function_calling = false;
  bool supports_multimodal = false;
  bool supports_json_mode = false;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_input_tokens;
  std::optional<double> cost_per_token;
  std::optional<std::int32_t> priority;
  bool is_proxy = false;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<std::string> mode;
};

struct LLMModelConfig {
  std::string model_name;
  LiteLLMParams litellm_params;
  LLMModelInfo model_info;
  std::vector<std::string> fallback_models;
};

struct LLMProviderConfig {
  std::optional<std::string> provider_type;
  std::optional<LLMAuthConfig> auth;
  std::vector<LLMModelConfig> model_list;
  std::optional<std::string> base_url;
};

struct ClaudeEngineModelConfig {
  std::string model_name;
  std::string model_id;
  std::string provider = "bedrock";
  std::map<std::string, std::string> env;
};

struct ClaudeEngineConfig {
  std::vector<ClaudeEngineModelConfig> model_list;
};

struct LLMConfig {
  std::map<std::string, LLMProviderConfig> providers;
  std::optional<ClaudeEngineConfig> claude_engine;
  // Input-token limits by model name, built after reading; never read from the file.
  std::map<std::string, std::uint32_t> model_max_tokens;

  // Substitutes ${NAME:"default"} references, reads the YAML and builds
  // `model_max_tokens`. Error: "Failed to parse LLM config YAML" with the
  // reading error as its cause.
  static std::expected<LLMConfig, ProviderError> from_yaml(std::string_view text);

  // The input-token budget of a model: 0.8 of its limit, 96000 when unknown.
  std::uint64_t get_max_input_tokens(std::string_view model) const;
  void ensure_model_max_tokens(std::string_view model) const;
  std::optional<std::string> resolve_claude_model_id(const std::optional<std::string>& requested) const;
  std::map<std::string, std::string> claude_env_for_model(std::string_view requested) const;
  // The fallback model names configured for a model; empty when none.
  std::vector<std::string> fallback_models_for(std::string_view model) const;
};

// The text with every ${NAME:"default"} reference replaced.
std::string substitute_env_references(std::string text);

// Adds or replaces a model's limit in the process-wide registry of input
// limits for models the configuration does not describe.
void set_dynamic_max_input_tokens(const std::string& model, std::uint32_t limit);

}  // namespace vq_core::llm::config
