/*
 * Turns YAML text into an LLMConfig. References of the form ${NAME:"default"} are replaced first,
 * then the text is parsed, and record readers built on YamlRecord fill the structs; any
 * RecordFault becomes a ProviderError. After reading, a table of input-token limits is built from
 * each model's max_input_tokens. A model's budget is looked up first in a process-wide registry of
 * dynamic limits, then in that table, then a fixed fallback. The remaining methods answer
 * questions about the Claude engine model list and the fallback model names.
 */
#include "core/llm/config/llm_config.h"

#include "core/config/yaml.h"
#include "core/llm/config/yaml_record.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "infra/text/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace vq_core::llm::config {
namespace {

constexpr const char* kTarget = "vq_core::llm::config";
// Returned as is, without the 0.8 factor, when a model is in neither the dynamic registry nor
// model_max_tokens.
constexpr std::uint64_t kUnknownModelBudget = 96000;
constexpr std::uint32_t kEnsuredLimit = 200000;

// Limits shared by every LLMConfig in the process. Readers take the mutex shared and
// set_dynamic_max_input_tokens takes it exclusively.
struct DynamicLimits {
  std::shared_mutex mutex;
  std::map<std::string, std::uint32_t> limits;
};

// A function-local static, so the registry is built on first use whichever caller arrives first.
DynamicLimits& dynamic_limits() {
  static DynamicLimits registry;
  return registry;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Each char is cast to unsigned char before std::tolower, which needs a value representable as
  // unsigned char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A ${NAME:"default"} reference at `at`: its length, name and default.
struct Reference {
  std::size_t length;
  std::string name;
  std::string fallback;
};

// The name must be non-empty and end at the first ':' (a '}' first means no match). The default
// runs to the next '"', which must be followed directly by '}'. Example: `${KEY:"x"}` at 0 gives
// name_end 5 and quote 8, so length 8 + 2 - 0 = 10, name "KEY" and fallback "x".
std::optional<Reference> reference_at(std::string_view text, std::size_t at) {
  if (text.substr(at, 2) != "${") return std::nullopt;
  std::size_t name_end = text.find_first_of("}:", at + 2);
  if (name_end == std::string_view::npos || name_end == at + 2 || text[name_end] != ':') return std::nullopt;
  if (name_end + 1 >= text.size() || text[name_end + 1] != '"') return std::nullopt;
  std::size_t quote = text.find('"', name_end + 2);
  if (quote == std::string_view::npos || quote + 1 >= text.size() || text[quote + 1] != '}') return std::nullopt;
  return Reference{quote + 2 - at, std::string(text.substr(at + 2, name_end - at - 2)),
                   std::string(text.substr(name_end + 2, quote - name_end - 2))};
}

// The search resumes after each hit, so inserted text is never searched again: replacing "a" with
// "aa" in "aa" gives "aaaa" and stops. Here `from` is always a whole reference of at least seven
// characters.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t hit = text.find(from, start);
    if (hit == std::string::npos) break;
    out.append(text, start, hit - start);
    out += to;
    start = hit + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

// Aliases are other spellings of the key; a null value, or two spellings both present, is handled
// by YamlRecord::find.
std::optional<std::string> opt_text(const YamlRecord& r, std::string_view key,
                                    std::initializer_list<std::string_view> aliases = {}) {
  return optional_of(r.find(key, aliases), text_of);
}

// `model` is the only required key. Every listed key becomes a typed field. Each unlisted key is
// kept in extra_params as JSON, where a repeated extra key keeps its last value because later
// entries overwrite earlier ones.
LiteLLMParams read_params(const Value& value) {
  YamlRecord r(value, "LiteLLMParams");
  LiteLLMParams p;
  p.model = text_of(r.required("model"));
  p.api_key = opt_text(r, "api_key");
  p.api_base = opt_text(r, "api_base");
  p.timeout = optional_of(r.find("timeout"), f64_of);
  p.weight = optional_of(r.find("weight"), u32_of);
  p.aws_access_key_id = opt_text(r, "aws_access_key_id");
  p.aws_secret_access_key = opt_text(r, "aws_secret_access_key");
  p.aws_region_name = opt_text(r, "aws_region_name");
  p.model_id = opt_text(r, "model_id");
  p.input_cost_per_token = optional_of(r.find("input_cost_per_token"), f64_of);
  p.output_cost_per_token = optional_of(r.find("output_cost_per_token"), f64_of);
  p.cache_read_input_token_cost = optional_of(r.find("cache_read_input_token_cost"), f64_of);
  p.cache_creation_input_token_cost = optional_of(r.find("cache_creation_input_token_cost"), f64_of);
  p.vertex_project = opt_text(r, "vertex_project");
  p.vertex_location = opt_text(r, "vertex_location");
  p.vertex_credentials = opt_text(r, "vertex_credentials");
  p.api_version = opt_text(r, "api_version");
  p.max_tokens = optional_of(r.find("max_tokens"), u32_of);
  p.custom_llm_provider = opt_text(r, "custom_llm_provider");
  p.base_model = opt_text(r, "base_model");
  p.stream_timeout = optional_of(r.find("stream_timeout"), f64_of);
  p.max_retries = optional_of(r.find("max_retries"), u32_of);
  p.reasoning_effort = opt_text(r, "reasoning_effort");
  p.cache_control_injection_points = optional_of(r.find("cache_control_injection_points"), [](const Value& v) {
    return list_of(v, json_of);
  });
  // This list must name exactly the keys read above, or a typed field would also show up in
  // extra_params.
  for (const auto& [key, extra] : r.others(
           {"model", "api_key", "api_base", "timeout", "weight", "aws_access_key_id", "aws_secret_access_key",
            "aws_region_name", "model_id", "input_cost_per_token", "output_cost_per_token",
            "cache_read_input_token_cost", "cache_creation_input_token_cost", "vertex_project", "vertex_location",
            "vertex_credentials", "api_version", "max_tokens", "custom_llm_provider", "base_model", "stream_timeout",
            "max_retries", "reasoning_effort", "cache_control_injection_points"})) {
    p.extra_params[key] = json_of(*extra);
  }
  return p;
}

LLMModelInfo read_model_info(const Value& value) {
  YamlRecord r(value, "LLMModelInfo");
  LLMModelInfo info;
  // Absent, or a key with no value, reads as false. A null for which is_written_null holds is
  // handed to bool_of and refused.
  auto flag = [&](std::string_view key) { return optional_of(r.find_defaulted(key), bool_of).value_or(false); };
  info.supports_streaming = flag("supports_streaming");
  info.supports_tool_calling = flag("supports_tool_calling");
  info.supports_function_calling = flag("supports_function_calling");
  info.supports_multimodal = flag("supports_multimodal");
  info.supports_json_mode = flag("supports_json_mode");
  info.max_tokens = optional_of(r.find("max_tokens"), u32_of);
  info.max_input_tokens = optional_of(r.find("max_input_tokens"), u32_of);
  info.cost_per_token = optional_of(r.find("cost_per_token"), f64_of);
  info.priority = optional_of(r.find("priority"), i32_of);
  info.is_proxy = flag("is_proxy");
  info.max_output_tokens = optional_of(r.find("max_output_tokens"), u32_of);
  info.mode = opt_text(r, "mode");
  return info;
}

LLMModelConfig read_model(const Value& value) {
  YamlRecord r(value, "LLMModelConfig");
  LLMModelConfig model;
  model.model_name = text_of(r.required("model_name"));
  model.litellm_params = read_params(r.required("litellm_params"));
  // Without model_info every flag stays false and every limit stays absent, so from_yaml derives
  // no limit for this model.
  if (const Value* info = r.find_defaulted("model_info")) model.model_info = read_model_info(*info);
  if (const Value* fallbacks = r.find_defaulted("fallback_models")) {
    model.fallback_models = list_of(*fallbacks, text_of);
  }
  return model;
}

LLMProviderConfig read_provider(const Value& value) {
  YamlRecord r(value, "LLMProviderConfig");
  LLMProviderConfig provider;
  provider.provider_type = opt_text(r, "provider_type");
  provider.auth = optional_of(r.find("auth"), [](const Value& v) {
    YamlRecord a(v, "LLMAuthConfig");
    // Each field accepts the AWS spelling as an alias. Writing both access_key and
    // aws_access_key_id is a duplicate-field error, not a choice between them.
    return LLMAuthConfig{opt_text(a, "api_key"), opt_text(a, "access_key", {"aws_access_key_id"}),
                         opt_text(a, "secret_key", {"aws_secret_access_key"}),
                         opt_text(a, "region", {"aws_region_name"})};
  });
  provider.model_list = list_of(r.required("model_list"), read_model);
  provider.base_url = opt_text(r, "base_url");
  return provider;
}

ClaudeEngineModelConfig read_claude_model(const Value& value) {
  YamlRecord r(value, "ClaudeEngineModelConfig");
  ClaudeEngineModelConfig model;
  model.model_name = text_of(r.required("model_name"));
  // model_id may be spelled bedrock_model_id; provider keeps its struct default "bedrock" when not
  // given.
  model.model_id = text_of(r.required("model_id", {"bedrock_model_id"}));
  if (const Value* provider = r.find_defaulted("provider")) model.provider = text_of(*provider);
  if (const Value* env = r.find_defaulted("env")) {
    YamlRecord entries(*env, "map");
    // Every key of env is taken, and each value is read as text, so a number such as 1 becomes
    // "1".
    for (const auto& [key, item] : entries.others({})) model.env[key] = text_of(*item);
  }
  return model;
}

LLMConfig read_config(const Value& root) {
  // An empty document parses to null; it is refused here, so no config is built from nothing.
  if (root.is_null()) throw RecordFault{"EOF while parsing a value"};
  YamlRecord r(root, "LLMConfig");
  LLMConfig config;
  YamlRecord providers(r.required("providers"), "map");
  // Provider names come from the text keys of the mapping. Keys that are not text are skipped, and
  // a repeated name keeps its last entry.
  for (const auto& [name, entry] : providers.others({})) config.providers[name] = read_provider(*entry);
  config.claude_engine = optional_of(r.find("claude_engine"), [](const Value& v) {
    YamlRecord c(v, "ClaudeEngineConfig");
    return ClaudeEngineConfig{list_of(c.required("model_list"), read_claude_model)};
  });
  return config;
}

// Truncates toward zero: 100000 gives 80000 and 100001 gives 80000 (from 80000.8).
std::uint64_t with_buffer(std::uint32_t raw) {
  return static_cast<std::uint64_t>(static_cast<double>(raw) * 0.8);
}

}  // namespace

std::string substitute_env_references(std::string text) {
  // A value may bring back the reference it replaced; each reference text is
  // substituted once, so the loop always ends.
  std::set<std::string> substituted;
  // Each pass substitutes one distinct reference text and replaces all its copies, so the pass
  // count limits how many distinct references are replaced.
  for (int pass = 0; pass < 10000; ++pass) {
    std::optional<Reference> found;
    std::string whole;
    // Scans every "${" from left to right and stops at the first well-formed reference whose full
    // text has not been replaced before. Malformed ones and ones already replaced are passed over
    // and stay in the text.
    for (std::size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at + 1)) {
      found = reference_at(text, at);
      if (!found) continue;
      whole = text.substr(at, found->length);
      if (!substituted.contains(whole)) break;
      found.reset();
    }
    if (!found) break;
    substituted.insert(whole);
    // A variable the file takes a value from is a secret from now on (secret_settings.h).
    const char* env = vq_infra::process::configured_setting(found->name.c_str());
    // A setting that is present and valid UTF-8 wins; otherwise the quoted default is used.
    std::string value = env && vq_infra::text::is_valid_utf8(env) ? std::string(env) : found->fallback;
    replace_all(text, whole, value);
  }
  return text;
}

std::expected<LLMConfig, ProviderError> LLMConfig::from_yaml(std::string_view text) {
  std::string substituted = substitute_env_references(std::string(text));
  // Repeated keys are judged by the record readers: refused for a record's
  // own fields, the last one kept in maps and among extra parameters.
  auto document = vq_core::config::parse_yaml(substituted, vq_core::config::RepeatedKeys::Keep);
  if (!document) return std::unexpected(ProviderError{"Failed to parse LLM config YAML", {document.error()}});
  LLMConfig config;
  try {
    config = read_config(*document);
  } catch (const RecordFault& fault) {
    return std::unexpected(ProviderError{"Failed to parse LLM config YAML", {fault.message}});
  }
  std::size_t processed = 0;
  // Providers are visited in map order (by name), so when two models share a key below, the later
  // provider's limit stays in the table.
  for (const auto& [provider_name, provider] : config.providers) {
    for (const auto& model : provider.model_list) {
      // A model without max_input_tokens gets no entry; get_max_input_tokens then falls back to
      // the dynamic registry or kUnknownModelBudget.
      auto limit = model.model_info.max_input_tokens;
      if (!limit) continue;
      const std::string& litellm_model = model.litellm_params.model;
      config.model_max_tokens[model.model_name] = *limit;
      config.model_max_tokens[litellm_model] = *limit;
      std::size_t slash = litellm_model.rfind('/');
      // Three keys per model. Example: model_name "fast", litellm model "bedrock/m1", limit 100000
      // gives "fast", "bedrock/m1" and "m1" all mapped to 100000. With no slash, the third key
      // equals the second.
      config.model_max_tokens[slash == std::string::npos ? litellm_model : litellm_model.substr(slash + 1)] = *limit;
      ++processed;
      VQ_DEBUG(kTarget, "Extracted max_input_tokens: provider='{}', model_name='{}', litellm_model='{}', value={}",
               provider_name, model.model_name, litellm_model, *limit);
    }
  }
  VQ_INFO(kTarget, "Built model_max_tokens map: processed {} models, map contains {} entries", processed,
          config.model_max_tokens.size());
  return config;
}

std::uint64_t LLMConfig::get_max_input_tokens(std::string_view model) const {
  {
    auto& registry = dynamic_limits();
    std::shared_lock lock(registry.mutex);
    auto it = registry.limits.find(std::string(model));
    if (it != registry.limits.end()) {
      std::uint64_t buffered = with_buffer(it->second);
      VQ_INFO(kTarget, "get_max_input_tokens: model='{}', raw={}, with_buffer={} (dynamic, 0.8x)", model, it->second,
              buffered);
      return buffered;
    }
  }
  auto it = model_max_tokens.find(std::string(model));
  if (it != model_max_tokens.end()) {
    std::uint64_t buffered = with_buffer(it->second);
    VQ_INFO(kTarget, "get_max_input_tokens: model='{}', raw={}, with_buffer={} (0.8x)", model, it->second, buffered);
    return buffered;
  }
  VQ_WARN(kTarget, "get_max_input_tokens: model='{}' not found in config, using fallback={}", model,
          kUnknownModelBudget);
  return kUnknownModelBudget;
}

void LLMConfig::ensure_model_max_tokens(std::string_view model) const {
  // Only model_max_tokens is checked, so a model missing from it gets 200000 in the process-wide
  // registry, replacing any dynamic limit set earlier for it. This is visible to every LLMConfig,
  // although the method is const.
  if (!model_max_tokens.contains(std::string(model))) set_dynamic_max_input_tokens(std::string(model), kEnsuredLimit);
}

void set_dynamic_max_input_tokens(const std::string& model, std::uint32_t limit) {
  auto& registry = dynamic_limits();
  std::unique_lock lock(registry.mutex);
  // Inserts or overwrites; the exclusive lock keeps concurrent get_max_input_tokens readers from
  // seeing the map mid-change.
  registry.limits[model] = limit;
}

std::optional<std::string> LLMConfig::resolve_claude_model_id(const std::optional<std::string>& requested) const {
  // Both an absent and an empty request resolve to nothing.
  if (!requested || requested->empty()) return std::nullopt;
  std::string lowered = lower(*requested);
  if (claude_engine) {
    for (const auto& model : claude_engine->model_list) {
      // Names are compared without regard to case, and the first match in model_list wins.
      if (lower(model.model_name) == lowered) return model.model_id;
    }
  }
  // An unlisted request passes through with its original casing only if it looks like a direct
  // model identifier: it contains "anthropic." or starts with "arn:", case ignored.
  if (lowered.find("anthropic.") != std::string::npos || lowered.starts_with("arn:")) return *requested;
  return std::nullopt;
}

std::map<std::string, std::string> LLMConfig::claude_env_for_model(std::string_view requested) const {
  std::map<std::string, std::string> env;
  if (requested.empty() || !claude_engine) return env;
  // Unlike resolve_claude_model_id, this match is exact and case-sensitive.
  auto model = std::ranges::find_if(claude_engine->model_list,
                                    [&](const auto& m) { return m.model_name == requested; });
  if (model == claude_engine->model_list.end()) return env;
  if (model->provider == "bedrock") {
    env["CLAUDE_CODE_USE_BEDROCK"] = "1";
    env["CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS"] = "1";
  } else {
    // Set to empty rather than left out, so a caller applying the map can overwrite a value
    // inherited from elsewhere.
    env["CLAUDE_CODE_USE_BEDROCK"] = "";
    if (model->provider == "third_party") env["ENABLE_TOOL_SEARCH"] = "true";
  }
  // The model's own env is applied last, so it can override any of the variables set above.
  for (const auto& [key, value] : model->env) env[key] = value;
  return env;
}

std::vector<std::string> LLMConfig::fallback_models_for(std::string_view model) const {
  // The first provider in name order whose model_list holds the name wins; later matches are
  // ignored.
  for (const auto& [name, provider] : providers) {
    for (const auto& entry : provider.model_list) {
      if (entry.model_name == model) return entry.fallback_models;
    }
  }
  return {};
}

}  // namespace vq_core::llm::config
