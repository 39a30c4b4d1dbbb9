#pragma once
// The model providers the server can talk to, by name, with the model
// configuration they were built from.
#include "core/llm/config/llm_config.h"
#include "core/llm/provider.h"

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vq_core::llm {

class LLMRegistry {
 public:
  // Builds a gateway provider for every usable entry of `config.providers`;
  // fails only when none could be built.
  static std::expected<std::shared_ptr<LLMRegistry>, ProviderError> build(const config::LLMConfig& config);
  // A registry without providers that keeps `config` (for the router alone).
  static std::shared_ptr<LLMRegistry> empty(const config::LLMConfig& config);

  // Adds or replaces a provider; only while the registry is being assembled.
  void register_provider(std::string name, std::shared_ptr<LLMProvider> provider);

  std::shared_ptr<LLMProvider> get(std::string_view name) const;
  std::vector<std::string> list_providers() const;
  const std::map<std::string, std::shared_ptr<LLMProvider>>& providers() const { return providers_; }
  const config::LLMConfig& config() const { return *config_; }
  const std::map<std::string, std::uint32_t>& model_max_tokens() const { return config_->model_max_tokens; }
  // The configuration names no default provider; kept for callers that ask.
  const std::optional<std::string>& default_provider() const { return default_provider_; }

 private:
  explicit LLMRegistry(std::shared_ptr<const config::LLMConfig> config) : config_(std::move(config)) {}
  std::map<std::string, std::shared_ptr<LLMProvider>> providers_;
  std::shared_ptr<const config::LLMConfig> config_;
  std::optional<std::string> default_provider_;
};

// The gateway provider an entry of the model configuration stands for, or
// the reason it cannot be built.
std::expected<std::shared_ptr<LLMProvider>, std::string> build_provider(const std::string& name,
                                                                        const config::LLMProviderConfig& entry);

}  // namespace vq_core::llm
