/*
 * Reads the llm_providers section into a map from provider name to settings, keeping only the
 * entries that qualify. load walks the section's mapping, skips keys that are not text and passes
 * each entry to read_provider. config computes that map once for the process.
 */
#include "core/config/domains/server_llm.h"

#include <optional>

#include "core/config/domains/read.h"

namespace vq_core::config::domains::server_llm {
namespace {

std::optional<ServerLlmProviderConfig> read_provider(const Value& entry) {
  if (entry.as_mapping() == nullptr) return std::nullopt;
  const Value* enabled = entry.get("enabled");
  // A missing, false or non-boolean enabled drops the entry. Only the boolean true keeps it.
  if (enabled == nullptr || enabled->as_bool() != true) return std::nullopt;

  ServerLlmProviderConfig provider;
  read_bool(entry.get("is_default"), provider.is_default);
  if (const Value* auth = entry.get("auth")) {
    read_text(auth->get("api_key"), provider.api_key);
    read_text(auth->get("access_key"), provider.access_key);
    read_text(auth->get("secret_key"), provider.secret_key);
    read_text(auth->get("api_base"), provider.api_base);
  }
  const Value* model = entry.get("model");
  // An entry is dropped if model is missing, or if its name is missing, not text or empty. This
  // happens even though auth has already been read.
  if (model == nullptr) return std::nullopt;
  read_text(model->get("name"), provider.model_name);
  if (provider.model_name.empty()) return std::nullopt;
  if (const Value* capabilities = model->get("capabilities")) {
    read_bool(capabilities->get("streaming"), provider.streaming);
  }
  if (const Value* parameters = model->get("parameters")) {
    if (const Value* temperature = parameters->get("temperature")) {
      // Any value as_number accepts is taken for temperature. Otherwise the default of 0.7 stays.
      if (auto number = temperature->as_number()) provider.temperature = *number;
    }
    read_uint(parameters->get("max_tokens"), provider.max_tokens);
  }
  return provider;
}

}  // namespace

ServerLlmConfig load() {
  ServerLlmConfig providers;
  const auto section = get_value("llm_providers");
  if (!section || section->as_mapping() == nullptr) return providers;
  for (const auto& [key, entry] : *section->as_mapping()) {
    const std::string* name = key.as_text();
    if (name == nullptr) continue;
    // std::map orders the providers by name, not by their order in the section.
    if (auto provider = read_provider(entry)) providers.emplace(*name, *std::move(provider));
  }
  return providers;
}

const ServerLlmConfig& config() { return computed_once<load>(); }

}  // namespace vq_core::config::domains::server_llm
