/*
 * Reads the `llm_providers` section of the server configuration into ProviderConfig entries keyed
 * by name. Each entry needs a boolean `enabled`, or it is left out with a warning. Its settings
 * are first tried in the router form, which requires system.router_config, and then in the direct
 * form, where every field is optional. The public readers turn a RecordFault into a string error.
 * default_provider chooses among the entries that were read.
 */
#include "core/llm/config/router_settings.h"

#include "core/llm/config/yaml_record.h"
#include "infra/log/log.h"

namespace vq_core::llm::config {
namespace {

constexpr const char* kTarget = "vq_core::llm::config";

// An absent key, or one with no value, keeps the field's struct default. A null for which
// is_written_null holds goes to `read`, which refuses it.
template <class T, class F>
void read_into(const YamlRecord& r, std::string_view key, T& field, F read) {
  if (const Value* value = r.find_defaulted(key)) field = read(*value);
}

RouterConfig router_config_of(const Value& value) {
  YamlRecord r(value, "RouterConfig");
  RouterConfig config;
  read_into(r, "routing_strategy", config.routing_strategy, text_of);
  read_into(r, "config_path", config.config_path, text_of);
  read_into(r, "num_retries", config.num_retries, u32_of);
  read_into(r, "allowed_fails", config.allowed_fails, u32_of);
  read_into(r, "verbose", config.verbose, bool_of);
  read_into(r, "enable_fallbacks", config.enable_fallbacks, bool_of);
  return config;
}

void read_system_fields(const YamlRecord& r, SystemConfig& system) {
  read_into(r, "enable_streaming", system.enable_streaming, bool_of);
  // Read with find, so any null leaves the filter absent rather than being refused.
  system.streaming_field_filter = optional_of(r.find("streaming_field_filter"), text_of);
  read_into(r, "timeout", system.timeout, u64_of);
  read_into(r, "retry_count", system.retry_count, u32_of);
  read_into(r, "debug_mode", system.debug_mode, bool_of);
}

ModelConfig model_config_of(const Value& value) {
  YamlRecord r(value, "ModelConfig");
  ModelConfig model;
  model.name = text_of(r.required("name"));
  // An absent or null capabilities key leaves the optional empty; an empty mapping gives all five
  // flags false.
  model.capabilities = optional_of(r.find("capabilities"), [](const Value& v) {
    YamlRecord c(v, "ModelCapabilities");
    ModelCapabilities caps;
    // A capability only switches a feature on; one written as anything but
    // a boolean is off, and the server starts all the same.
    const auto flag = [&c](std::string_view key, bool& field) {
      const Value* value = c.find(key);
      if (value == nullptr) return;
      if (auto b = value->as_bool()) {
        field = *b;
      } else {
        VQ_WARN(kTarget, "Model capability `{}` is not a boolean; read as false", key);
      }
    };
    flag("streaming", caps.streaming);
    flag("tool_calling", caps.tool_calling);
    flag("function_calling", caps.function_calling);
    flag("multimodal", caps.multimodal);
    flag("json_mode", caps.json_mode);
    return caps;
  });
  // Any YAML shape is accepted and converted to JSON as is.
  model.parameters = optional_of(r.find("parameters"), json_of);
  return model;
}

RouterProviderSettings router_form(const YamlRecord& r) {
  RouterProviderSettings settings;
  // `system` is required here. Its absence throws, which is how an entry in the direct form is
  // told apart from one in the router form.
  YamlRecord system(r.required("system"), "RouterSystemConfig");
  read_system_fields(system, settings.system);
  settings.system.router_config = router_config_of(system.required("router_config"));
  // Last, so an entry of the direct form fails here before its model is read
  // (and warned about) twice.
  settings.model = optional_of(r.find("model"), model_config_of);
  return settings;
}

DirectProviderSettings direct_form(const YamlRecord& r) {
  DirectProviderSettings settings;
  // Every field of the direct form is optional, so any mapping whose fields have the right types
  // reads in this form.
  settings.provider_type = optional_of(r.find("provider_type"), text_of);
  settings.auth = optional_of(r.find("auth"), [](const Value& v) {
    YamlRecord a(v, "AuthConfig");
    AuthConfig auth;
    auth.api_key = optional_of(a.find("api_key"), text_of);
    auth.access_key = optional_of(a.find("access_key"), text_of);
    auth.secret_key = optional_of(a.find("secret_key"), text_of);
    auth.region = optional_of(a.find("region"), text_of);
    auth.api_base = optional_of(a.find("api_base"), text_of);
    return auth;
  });
  settings.model = optional_of(r.find("model"), model_config_of);
  settings.system = optional_of(r.find("system"), [](const Value& v) {
    YamlRecord s(v, "SystemConfig");
    SystemConfig system;
    read_system_fields(s, system);
    return system;
  });
  return settings;
}

// Nothing for an entry whose `enabled` is missing or not a boolean: it is
// left out, as the model list leaves it out, instead of stopping the server.
std::optional<ProviderConfig> provider_of(const std::string& name, const Value& value) {
  YamlRecord r(value, "ProviderConfig");
  const Value* enabled = r.find("enabled");
  // as_bool is an optional, so `!` is true only when the value is not a boolean. `enabled: false`
  // passes and the entry is kept as disabled.
  if (enabled == nullptr || !enabled->as_bool()) {
    VQ_WARN(kTarget, "LLM provider '{}' has no boolean `enabled`; it is left out", name);
    return std::nullopt;
  }
  ProviderConfig provider;
  provider.enabled = *enabled->as_bool();
  // Read before either form is tried. A non-boolean is_default throws out of provider_of, and
  // read_provider_settings then fails the whole section.
  read_into(r, "is_default", provider.is_default, bool_of);
  // The two forms carry no tag: the first that reads wins.
  try {
    provider.settings = router_form(r);
    return provider;
  } catch (const RecordFault&) {
  }
  try {
    provider.settings = direct_form(r);
    return provider;
  } catch (const RecordFault&) {
  }
  // The faults of both attempts are dropped, so this message does not say which field failed.
  throw RecordFault{"data did not match any variant of untagged enum ProviderType"};
}

}  // namespace

std::expected<RouterConfig, std::string> read_router_config(const Value& value) {
  try {
    return router_config_of(value);
  } catch (const RecordFault& fault) {
    return std::unexpected(fault.message);
  }
}

std::expected<std::map<std::string, ProviderConfig>, std::string> read_provider_settings(const Value& section) {
  try {
    std::map<std::string, ProviderConfig> providers;
    YamlRecord entries(section, "map");
    // Name keys that are not text are skipped. A repeated name keeps the last entry read, and an
    // entry dropped for `enabled` leaves no gap.
    for (const auto& [name, entry] : entries.others({}))
      if (auto provider = provider_of(name, *entry)) providers[name] = *std::move(provider);
    return providers;
  } catch (const RecordFault& fault) {
    return std::unexpected(fault.message);
  }
}

// Iteration follows the map's name order. Example: "a" enabled and "b" enabled with is_default
// gives "b"; if neither is default, "a".
std::optional<std::string> default_provider(const std::map<std::string, ProviderConfig>& providers) {
  for (const auto& [name, provider] : providers) {
    if (provider.enabled && provider.is_default) return name;
  }
  for (const auto& [name, provider] : providers) {
    if (provider.enabled) return name;
  }
  return std::nullopt;
}

}  // namespace vq_core::llm::config
