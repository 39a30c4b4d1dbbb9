/*
 * Answers the model endpoints from two sources: the typed provider settings given to routes, and
 * the process-wide configuration tree for per-model capability flags and the router's settings.
 * The providers list builds one JSON object per enabled provider, with default providers first.
 * The router list reads a YAML model file through vq_infra::blocking, drops repeated and hidden
 * names, and orders the rest by priority. Each handler reads the providers through a pointer
 * captured when the routes are built, and no handler changes any state.
 */
#include "server/api/llm_models.h"

#include "core/config/domains/server_llm.h"
#include "core/config/loader.h"
#include "core/config/yaml.h"
#include "infra/async/blocking.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "server/http/extract.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <variant>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace vq_server::api::llm_models {
namespace {

constexpr const char* kTarget = "vq_server::api::llm_models";
namespace fs = std::filesystem;
using vq_core::config::Value;
using vq_core::config::domains::server_llm::ServerLlmConfig;
using vq_core::config::domains::server_llm::ServerLlmProviderConfig;
using vq_infra::json::Json;

// Query of the router list: default_model marks the entry with that exact name through isOpen, and
// hidden_models is a comma-separated list of names to leave out.
struct RouterModelsQuery {
  static constexpr std::string_view json_name = "RouterModelsQuery";
  std::optional<std::string> default_model;
  std::optional<std::string> hidden_models;
  static RouterModelsQuery read_json(vq_infra::json::RecordReader& r) {
    RouterModelsQuery q;
    q.default_model = r.optional<std::string>("default_model");
    q.hidden_models = r.optional<std::string>("hidden_models");
    return q;
  }
};

// Removes every occurrence of `what`, not only a leading one: "a/x/a/" with "a/" becomes "x/a/"
// and then "x/".
void replace_all(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what)) text.erase(at, what.size());
}

// Reads llm_providers.<provider>.model.capabilities.<name> from the configuration tree; a missing
// level or a value that is not a boolean gives false.
bool capability(const std::string& provider, const char* name) {
  auto entry = vq_core::config::get_value("llm_providers." + provider);
  if (!entry) return false;
  const Value* model = entry->get("model");
  const Value* capabilities = model ? model->get("capabilities") : nullptr;
  const Value* flag = capabilities ? capabilities->get(name) : nullptr;
  return flag && flag->as_bool().value_or(false);
}

// Streaming comes from the typed settings and the four other flags from the configuration tree, so
// a flag absent there reports false.
Json model_info(const std::string& provider, const ServerLlmProviderConfig& settings) {
  Json capabilities = Json::object();
  capabilities["streaming"] = settings.streaming;
  for (const char* name : {"tool_calling", "function_calling", "multimodal", "json_mode"})
    capabilities[name] = capability(provider, name);
  Json j = Json::object();
  j["providerName"] = provider;
  j["modelName"] = settings.model_name;
  j["displayName"] = display_name(settings.model_name);
  j["isDefault"] = settings.is_default;
  j["capabilities"] = std::move(capabilities);
  j["parameters"] = Json{{"temperature", settings.temperature}, {"max_tokens", settings.max_tokens}};
  return j;
}

asio::awaitable<http::Response> list_models(const ServerLlmConfig& providers) {
  if (providers.empty()) {
    VQ_WARN(kTarget, "No LLM providers are enabled in configuration");
    co_return http::Response::json(200, R"({"total":0,"models":[]})");
  }
  std::vector<std::pair<std::string, const ServerLlmProviderConfig*>> sorted;
  for (const auto& [name, settings] : providers) sorted.emplace_back(name, &settings);
  // Default providers come first, then the rest ordered by provider name; with defaults "b" and
  // "a" and a plain "c", the order is a, b, c.
  std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) {
    if (a.second->is_default != b.second->is_default) return a.second->is_default;
    return a.first < b.first;
  });
  Json models = Json::array();
  std::optional<std::string> default_model;
  for (const auto& [name, settings] : sorted) {
    // When several providers are defaults, defaultModel is the model of the first one in sorted
    // order, which is the default provider with the smallest name.
    if (settings->is_default && !default_model) default_model = settings->model_name;
    models.push_back(model_info(name, *settings));
  }
  VQ_INFO(kTarget, "Returning {} available models", models.size());
  Json j = Json::object();
  j["total"] = models.size();
  j["models"] = std::move(models);
  if (default_model) j["defaultModel"] = *default_model;
  co_return http::Response::json(200, vq_infra::json::to_string(j));
}

struct RouterModel {
  std::string name;
  std::int64_t priority = 0;
};

// A priority that is not an integer, or an unsigned value above INT64_MAX, counts as 0, the same
// as a missing one.
std::int64_t priority_of(const Value& entry) {
  const Value* info = entry.get("model_info");
  const Value* priority = info ? info->get("priority") : nullptr;
  if (!priority) return 0;
  const auto& data = priority->untagged().data();
  if (const auto* n = std::get_if<std::int64_t>(&data)) return *n;
  if (const auto* n = std::get_if<std::uint64_t>(&data))
    return *n <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(*n) : 0;
  return 0;
}

// A top-level model_list wins, and only without it are the model_list sequences of every provider
// under "providers" joined in mapping order. A top-level model_list that is not a sequence gives
// no models, and the providers are then not consulted.
std::vector<RouterModel> models_of(const Value& document) {
  std::vector<const Value*> entries;
  auto take = [&](const Value* list) {
    if (const auto* sequence = list ? list->as_sequence() : nullptr)
      for (const auto& entry : *sequence) entries.push_back(&entry);
  };
  if (const Value* list = document.get("model_list")) {
    take(list);
  } else if (const Value* providers = document.get("providers"); providers && providers->as_mapping()) {
    for (const auto& [name, provider] : *providers->as_mapping()) take(provider.get("model_list"));
  }
  std::vector<RouterModel> models;
  for (const Value* entry : entries) {
    const Value* name = entry->get("model_name");
    // An entry without a textual model_name is listed as "unknown".
    models.push_back({name && name->as_text() ? *name->as_text() : "unknown", priority_of(*entry)});
  }
  return models;
}

// The models of the router's model-list file; a missing file gives none.
std::expected<std::vector<RouterModel>, std::string> load_router_models(const std::string& configured) {
  fs::path path(configured);
  // A relative path that is not found as given is joined to the working directory, so the messages
  // below carry the full path.
  if (!path.is_absolute() && !fs::exists(path)) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return std::unexpected("Failed to get current directory: " + ec.message());
    path = cwd / path;
  }
  if (!fs::exists(path)) {
    VQ_WARN(kTarget, "Config file not found: {}", path.string());
    return std::vector<RouterModel>{};
  }
  VQ_INFO(kTarget, "Loading model configuration from: {}", path.string());
  std::ifstream file(path, std::ios::binary);  // server-owned: the models configuration file
  std::ostringstream text;
  text << file.rdbuf();
  // Stopping at end of file is the normal end of the read; any other stream failure is reported as
  // an error.
  if (!file.good() && !file.eof()) return std::unexpected("Failed to read config file: " + path.string());
  auto document = vq_core::config::parse_yaml(text.str());
  if (!document) return std::unexpected("Failed to parse YAML: " + document.error());
  auto models = models_of(*document);
  if (models.empty()) VQ_WARN(kTarget, "No models found in router config file: {}", path.string());
  else VQ_INFO(kTarget, "Loaded {} models from config", models.size());
  return models;
}

// Splits on commas and trims each piece, dropping empty ones: " a, ,b " gives {"a", "b"}, and an
// absent list hides nothing.
std::set<std::string> hidden_names(const std::optional<std::string>& list) {
  std::set<std::string> names;
  if (!list) return names;
  std::string_view rest = *list;
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) names.emplace(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

asio::awaitable<http::Response> list_router_models(const ServerLlmConfig& providers, http::Request& req) {
  auto query = http::read_query<RouterModelsQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!providers.contains("litellm-router"))
    co_return http::Response::text(404, "litellm-router is not enabled in configuration");
  auto router_config = vq_core::config::get_value("llm_providers.litellm-router.system.router_config");
  if (!router_config) co_return http::Response::text(500, "Router config not found");
  const Value* path_value = router_config->get("config_path");
  // Without a textual config_path, the built-in relative default is used and is resolved the same
  // way in load_router_models.
  std::string configured = path_value && path_value->as_text() ? *path_value->as_text()
                                                                : "agent_ai/llm_handlers/default_models.yaml";
  VQ_INFO(kTarget, "Loading router models from: {}", configured);
  // The lambda owns its copy of the path, so the reading and YAML parsing handed to
  // vq_infra::blocking do not depend on this frame's locals.
  auto load = [configured] { return load_router_models(configured); };
  auto models = co_await vq_infra::blocking(std::move(load));
  if (!models) co_return http::Response::text(500, "Failed to load model list: " + models.error());
  if (models->empty()) {
    VQ_WARN(kTarget, "No models found in router config file: {}", configured);
    co_return http::Response::json(200, R"({"models":[]})");
  }
  auto hidden = hidden_names(query->hidden_models);
  std::set<std::string> seen;
  std::vector<RouterModel> kept;
  for (auto& model : *models) {
    // The first entry of each name is kept and later ones are dropped, and a hidden name is
    // skipped whatever its position.
    if (!seen.insert(model.name).second || hidden.contains(model.name)) continue;
    kept.push_back(std::move(model));
  }
  // The sort is stable and descending, so equal priorities keep file order: a:1, b:5, c:1 comes
  // out as b, a, c.
  std::ranges::stable_sort(kept, [](const auto& a, const auto& b) { return a.priority > b.priority; });
  Json items = Json::array();
  for (const auto& model : kept) {
    Json item = Json::object();
    item["name"] = model.name;
    item["key"] = model.name;
    // isOpen appears only when default_model was given, and is then true only for the entry with
    // exactly that name.
    if (query->default_model) item["isOpen"] = model.name == *query->default_model;
    items.push_back(std::move(item));
  }
  VQ_INFO(kTarget, "Returning {} router models sorted by priority", items.size());
  co_return http::Response::json(200, vq_infra::json::to_string(Json{{"models", std::move(items)}}));
}

// Always answers 200; status is "no_providers" when nothing is enabled, and has_default tells
// whether any provider is marked default.
asio::awaitable<http::Response> health(const ServerLlmConfig& providers) {
  Json names = Json::array();
  bool has_default = false;
  for (const auto& [name, settings] : providers) {
    names.push_back(name);
    has_default = has_default || settings.is_default;
  }
  Json j = Json::object();
  j["status"] = providers.empty() ? "no_providers" : "healthy";
  j["total_providers"] = providers.size();
  j["enabled_providers"] = std::move(names);
  j["has_default"] = has_default;
  co_return http::Response::json(200, vq_infra::json::to_string(j));
}

}  // namespace

// Strips the three listed prefixes wherever they occur and splits the rest at each dash. It
// capitalises the first letter of every piece that is not made only of digits and dots, then joins
// the pieces with single spaces. For example, "x-y-2.0" becomes "X Y 2.0", and "x--y" becomes "X
// Y" because the empty piece still gets its space.
std::string display_name(std::string_view model_name) {
  std::string rest(model_name);
  for (std::string_view prefix : {"kestu/", "bedrock/", "openai/"}) replace_all(rest, prefix);
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto dash = rest.find('-', start);
    std::string piece = rest.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    bool numeric = std::ranges::all_of(piece, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (!numeric && !piece.empty()) piece[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0])));
    if (start > 0) out += ' ';
    out += piece;
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  return out;
}

http::Router routes(const ServerLlmConfig& providers) {
  const ServerLlmConfig* p = &providers;
  http::Router router;
  router.get("/models", [p](http::Request&) { return list_models(*p); });
  router.get("/router/models", [p](http::Request& req) { return list_router_models(*p, req); });
  router.get("/health", [p](http::Request&) { return health(*p); });
  return router;
}

}  // namespace vq_server::api::llm_models
