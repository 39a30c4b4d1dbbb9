/*
 * Turns the provider entries of the model configuration into a registry of provider objects keyed
 * by name. build asks build_provider for each entry and registers every one that succeeds under
 * its configuration name. For each one that fails, it logs a warning and keeps the reason. Only
 * the "litellm_proxy" type can yield a provider; every other type name returns an error text. The
 * registry keeps its own shared copy of the whole configuration.
 */
#include "core/llm/registry.h"

#include "core/llm/providers/proxy/proxy_provider.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

#include <cstdlib>

namespace vq_core::llm {
namespace {

constexpr const char* kTarget = "vq_core::llm::registry";

// Turns the setting lookup's null pointer into nullopt, so callers can test the result or use
// value_or; a found value is copied into the string.
std::optional<std::string> env(const char* name) {
  const char* value = vq_infra::process::env_setting(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::expected<std::shared_ptr<LLMProvider>, std::string> build_gateway(const config::LLMProviderConfig& entry) {
  if (entry.model_list.empty()) return std::unexpected("litellm_proxy provider has no models configured");
  // Key and address are read only from the first model's parameters, and each one falls back to
  // its environment setting on its own. For example, a configured key with no configured base uses
  // the environment's base.
  const auto& params = entry.model_list.front().litellm_params;
  // A missing key gives empty text and the build goes on, while a missing address fails the build.
  std::string key = params.api_key ? *params.api_key : env("LITELLM_PROXY_API_KEY").value_or("");
  auto base = params.api_base ? params.api_base : env("LITELLM_PROXY_API_BASE");
  if (!base) return std::unexpected("LITELLM_PROXY_API_BASE not found in config or env");
  return std::make_shared<providers::proxy::LiteLLMProxyProvider>(std::move(key), std::move(*base));
}

}  // namespace

std::expected<std::shared_ptr<LLMProvider>, std::string> build_provider(const std::string& name,
                                                                        const config::LLMProviderConfig& entry) {
  // An explicit provider_type wins; without one, the entry's own name is taken as the type, so an
  // entry named "litellm_proxy" needs no type field.
  const std::string type = entry.provider_type.value_or(name);
  if (type == "litellm_proxy") return build_gateway(entry);
  if (type == "openai") return std::unexpected("OpenAI provider not available (feature 'llm-openai' not enabled)");
  if (type == "bedrock") return std::unexpected("Bedrock provider not available (feature 'llm-bedrock' not enabled)");
  if (type == "vertex_ai" || type == "vertex") {
    return std::unexpected("Vertex AI provider not available (feature 'llm-vertex' not enabled)");
  }
  if (type == "anthropic") return std::unexpected("Anthropic provider not yet implemented");
  if (type == "azure") return std::unexpected("Azure provider not available (feature 'llm-azure' not enabled)");
  return std::unexpected("Unknown provider type: " + type);
}

std::expected<std::shared_ptr<LLMRegistry>, ProviderError> LLMRegistry::build(const config::LLMConfig& config) {
  auto registry = empty(config);
  std::vector<std::string> failures;
  for (const auto& [name, entry] : config.providers) {
    auto provider = build_provider(name, entry);
    // A failing entry is skipped rather than aborting the build, so one bad entry leaves the
    // others usable.
    if (!provider) {
      VQ_WARN(kTarget, "Skipping provider '{}': {}", name, provider.error());
      failures.push_back(name + ": " + provider.error());
      continue;
    }
    registry->register_provider(name, std::move(*provider));
  }
  // Fails only when nothing was registered; the message then lists every collected "name: reason"
  // text.
  if (registry->providers_.empty()) {
    return std::unexpected(ProviderError{"No providers could be initialized. Errors: " + quoted_list(failures), {}});
  }
  return registry;
}

std::shared_ptr<LLMRegistry> LLMRegistry::empty(const config::LLMConfig& config) {
  // Uses new because the constructor is private and make_shared could not reach it; the
  // configuration is copied into a const object that the registry shares ownership of.
  return std::shared_ptr<LLMRegistry>(new LLMRegistry(std::make_shared<const config::LLMConfig>(config)));
}

void LLMRegistry::register_provider(std::string name, std::shared_ptr<LLMProvider> provider) {
  // operator[] replaces any provider already registered under the same name.
  providers_[std::move(name)] = std::move(provider);
}

std::shared_ptr<LLMProvider> LLMRegistry::get(std::string_view name) const {
  // Builds a temporary string because a map keyed by std::string with the default comparator
  // cannot look up a string_view directly; an unknown name gives null.
  auto it = providers_.find(std::string(name));
  return it == providers_.end() ? nullptr : it->second;
}

std::vector<std::string> LLMRegistry::list_providers() const {
  std::vector<std::string> names;
  // Names come out in the map's sorted key order, not in the order they were registered.
  for (const auto& [name, provider] : providers_) names.push_back(name);
  return names;
}

}  // namespace vq_core::llm
