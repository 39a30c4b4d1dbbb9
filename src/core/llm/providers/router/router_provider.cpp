/*
 * Routes chat calls across the configured models. A call either names a model, which is served as
 * is or added as a dynamic deployment built from a proxy template, or leaves the choice to the
 * strategy over the models currently marked healthy. prepare_call then finds the model's entry,
 * resolve_provider picks the provider that serves it, and the request gets the entry's extra
 * parameters and max_tokens cap. with_fallbacks runs the attempt, records success or failure in
 * the shared health table and walks the chosen model's fallback chain on failure. Health, dynamic
 * deployments and the proxy cache each sit behind their own mutex; the configured models, chains
 * and limits are set once by create.
 */
#include "core/llm/providers/router/router_provider.h"

#include "core/llm/providers/proxy/proxy_provider.h"
#include "core/llm/request_log.h"
#include "core/utils/request_id.h"
#include "infra/json/json.h"
#include "infra/log/log.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <random>


// g++ 12 at -O2 reports the Asio coroutine frame's own operator delete as
// mismatched with its operator new in some of these coroutines; the pair is
// Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vq_core::llm::providers::router {
namespace {

constexpr const char* kTarget = "vq_core::llm::providers::router";
// Families matched as substrings in resolve_provider, in this order; a match whose entry has key
// and base routes through a proxy provider.
constexpr std::array<std::string_view, 6> kModelFamilies = {"kimi", "doubao", "deepseek", "qwen", "glm", "minimax"};

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 0x7F valid input for tolower.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An empty or "auto" model leaves the choice to the routing strategy and skips the max_tokens cap.
bool is_strategy_request(std::string_view model) { return model.empty() || model == "auto"; }

// Whole milliseconds, truncated: 1.9 ms reads as 1.
double elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<double>(elapsed.count());
}

// Names are JSON-quoted, as in {"a": 4096, "b": 8000}; the map keeps them sorted by name.
std::string limits_text(const std::map<std::string, std::uint32_t>& limits) {
  std::string text = "{";
  bool first = true;
  for (const auto& [name, cap] : limits) {
    if (!first) text += ", ";
    first = false;
    text += fmt::format("{}: {}", vq_infra::json::to_string(vq_infra::json::Json(name)), cap);
  }
  return text + "}";
}

// Only the key and base come from the template; model name, base model and every other value are
// fixed here, and the entry is marked as a proxy.
LLMModelConfig dynamic_deployment(const std::string& name, const LLMModelConfig& templ) {
  LLMModelConfig deployment;
  deployment.model_name = name;
  auto& params = deployment.litellm_params;
  params.model = name;
  params.base_model = name;
  params.api_key = templ.litellm_params.api_key;
  params.api_base = templ.litellm_params.api_base;
  params.custom_llm_provider = "litellm_proxy";
  params.timeout = 300.0;
  params.stream_timeout = 300.0;
  params.max_retries = 2;
  deployment.model_info.mode = "chat";
  deployment.model_info.max_input_tokens = 200000;
  deployment.model_info.max_output_tokens = 16000;
  deployment.model_info.is_proxy = true;
  return deployment;
}

std::mt19937_64& random_source() {
  // One generator per thread, so the shuffle draws need no lock.
  thread_local std::mt19937_64 source{std::random_device{}()};
  return source;
}

}  // namespace

// Any other text, including a misspelled name, selects SimpleShuffle.
RoutingStrategy parse_routing_strategy(std::string_view text) {
  if (text == "latency-based-routing") return RoutingStrategy::LatencyBasedRouting;
  if (text == "cost-based-routing") return RoutingStrategy::CostBasedRouting;
  return RoutingStrategy::SimpleShuffle;
}

std::string_view display_name(RoutingStrategy strategy) {
  switch (strategy) {
    case RoutingStrategy::SimpleShuffle: return "simple-shuffle";
    case RoutingStrategy::LatencyBasedRouting: return "latency-based-routing";
    case RoutingStrategy::CostBasedRouting: return "cost-based-routing";
  }
  // Reached only for a value outside the enum.
  return "simple-shuffle";
}

// ---- construction ----

std::vector<LLMModelConfig> RouterProvider::collect_models(const config::LLMConfig& llm_config) {
  // Concatenates every provider's model list in the order the providers map iterates; create sorts
  // the result.
  std::vector<LLMModelConfig> models;
  for (const auto& [name, provider] : llm_config.providers) {
    models.insert(models.end(), provider.model_list.begin(), provider.model_list.end());
  }
  return models;
}

boost::asio::awaitable<std::expected<std::shared_ptr<RouterProvider>, ProviderError>> RouterProvider::from_llm_config(
    config::RouterConfig router_config, const config::LLMConfig& llm_config) {
  VQ_INFO(kTarget, "Creating RouterProvider with strategy: {}", router_config.routing_strategy);
  auto registry = LLMRegistry::build(llm_config);
  if (!registry) {
    std::vector<std::string> names;
    for (const auto& [name, provider] : llm_config.providers) names.push_back(name);
    VQ_ERROR(kTarget, "Failed to create LLM registry for router");
    VQ_ERROR(kTarget, "   Error: {}", registry.error().message);
    VQ_ERROR(kTarget, "   Root cause: {}", registry.error().root_cause());
    VQ_ERROR(kTarget, "   Available providers in config: {}", quoted_list(names));
    // The registry error is wrapped with context so callers see which step failed.
    co_return std::unexpected(registry.error().context("Failed to create LLM registry for router"));
  }
  VQ_INFO(kTarget, "Router registry initialized with {} providers", (*registry)->providers().size());
  co_return create(std::move(router_config), std::move(*registry), collect_models(llm_config));
}

std::shared_ptr<RouterProvider> RouterProvider::create(config::RouterConfig router_config,
                                                       std::shared_ptr<LLMRegistry> registry,
                                                       std::vector<LLMModelConfig> models) {
  std::shared_ptr<RouterProvider> router(new RouterProvider());
  // Highest priority first, a missing priority counts as 0, ties keep config order: priorities 1,
  // none, 5 become 5, 1, none. This order shapes the simple fallback chain and decides which
  // candidate wins ties in selection.
  std::ranges::stable_sort(models, [](const LLMModelConfig& a, const LLMModelConfig& b) {
    return a.model_info.priority.value_or(0) > b.model_info.priority.value_or(0);
  });
  VQ_INFO(kTarget, "Router has {} total models", models.size());
  router->fallback_chains_ = build_fallback_chains(models);
  VQ_INFO(kTarget, "Built {} fallback chains", router->fallback_chains_.size());
  router->max_tokens_limits_ = build_max_tokens_limits(models);
  if (!router->max_tokens_limits_.empty()) {
    VQ_INFO(kTarget, "Model max_tokens limits: {}", limits_text(router->max_tokens_limits_));
  }
  // Only configured models get a health entry; dynamic deployments never do, so their successes
  // and failures are not recorded.
  for (const auto& model : models) router->health_.try_emplace(model.model_name);
  router->strategy_ = parse_routing_strategy(router_config.routing_strategy);
  router->config_ = std::move(router_config);
  router->registry_ = std::move(registry);
  router->models_ = std::move(models);
  return router;
}

std::map<std::string, std::vector<std::string>> RouterProvider::build_fallback_chains(
    const std::vector<LLMModelConfig>& models) {
  std::map<std::string, std::vector<std::string>> chains;
  auto known = [&](const std::string& name) {
    return std::ranges::any_of(models, [&](const auto& m) { return m.model_name == name; });
  };
  for (const auto& model : models) {
    if (model.fallback_models.empty()) continue;
    std::vector<std::string> kept;
    for (const auto& name : model.fallback_models) {
      // Unknown names and the model's own name are dropped, so a chain never names itself or a
      // name outside the configured list.
      if (known(name) && name != model.model_name) kept.push_back(name);
    }
    if (kept.empty()) continue;
    VQ_DEBUG(kTarget, "Model '{}' has fallbacks: {}", model.model_name, quoted_list(kept));
    chains[model.model_name] = std::move(kept);
  }
  // Used only when no model kept any fallback: each model falls back to the next in priority
  // order, so A, B, C give A to B and B to C, and C has none.
  if (models.size() >= 2 && chains.empty()) {
    VQ_INFO(kTarget, "No fallbacks defined, creating simple chain fallback");
    for (std::size_t i = 0; i + 1 < models.size(); ++i) chains[models[i].model_name] = {models[i + 1].model_name};
  }
  return chains;
}

std::map<std::string, std::uint32_t> RouterProvider::build_max_tokens_limits(const std::vector<LLMModelConfig>& models) {
  std::map<std::string, std::uint32_t> limits;
  for (const auto& model : models) {
    // Cap precedence is litellm_params.max_tokens, then model_info.max_output_tokens, then
    // model_info.max_tokens; a model with none stays uncapped.
    auto cap = model.litellm_params.max_tokens;
    if (!cap) cap = model.model_info.max_output_tokens;
    if (!cap) cap = model.model_info.max_tokens;
    if (!cap) continue;
    auto [it, inserted] = limits.try_emplace(model.model_name, *cap);
    // Entries sharing a name keep the smaller cap: 8000 and 4096 give 4096.
    if (!inserted) it->second = std::min(it->second, *cap);
  }
  return limits;
}

// ---- selection and health ----

std::optional<std::string> RouterProvider::serve_requested(const std::string& requested) {
  // A configured name is served as is, whatever its health.
  if (std::ranges::any_of(models_, [&](const auto& m) { return m.model_name == requested; })) {
    VQ_INFO(kTarget, "Using user-requested model: {}", requested);
    return requested;
  }
  {
    std::shared_lock lock(dynamic_mutex_);
    // An existing dynamic deployment is reused without rebuilding it.
    if (dynamic_deployments_.contains(requested)) return requested;
  }
  // The first litellm_proxy entry in priority order is the template, and it must carry both a key
  // and a base.
  auto templ = std::ranges::find_if(models_, [](const auto& m) {
    return m.litellm_params.custom_llm_provider == "litellm_proxy";
  });
  if (templ == models_.end() || !templ->litellm_params.api_key || !templ->litellm_params.api_base) {
    VQ_WARN(kTarget, "Cannot create dynamic deployment for '{}': no litellm_proxy template available", requested);
    VQ_WARN(kTarget, "Requested model '{}' not found, falling back to strategy", requested);
    return std::nullopt;
  }
  VQ_INFO(kTarget, "Model '{}' not in router, adding dynamic deployment", requested);
  LLMModelConfig deployment = dynamic_deployment(requested, *templ);
  std::unique_lock lock(dynamic_mutex_);
  // Checked again under the exclusive lock because another caller may have added the same name
  // after the shared lock was dropped; without it one name would get two order entries.
  if (!dynamic_deployments_.contains(requested)) {
    // Callers choose these names: keep a bounded number, the newest.
    if (dynamic_order_.size() >= kMaxDynamicDeployments) {
      // The earliest added name is evicted, regardless of how recently it was used.
      dynamic_deployments_.erase(dynamic_order_.front());
      dynamic_order_.pop_front();
    }
    dynamic_order_.push_back(requested);
  }
  dynamic_deployments_[requested] = std::move(deployment);
  VQ_INFO(kTarget, "Dynamic deployment added successfully for '{}'", requested);
  // The same input limit as the entry's model_info is registered for the name in config.
  config::set_dynamic_max_input_tokens(requested, 200000);
  return requested;
}

std::optional<std::string> RouterProvider::pick_by_strategy(const std::vector<const LLMModelConfig*>& candidates) const {
  if (candidates.empty()) return std::nullopt;
  // The front candidate, the highest priority, is kept when no candidate beats the starting value.
  const LLMModelConfig* chosen = candidates.front();
  constexpr double kLargest = std::numeric_limits<double>::max();
  switch (strategy_) {
    case RoutingStrategy::CostBasedRouting: {
      double best = kLargest;
      for (const auto* model : candidates) {
        // A model without a cost loses to any model with one; when no candidate has a cost the
        // front one stays.
        double cost = model->model_info.cost_per_token.value_or(kLargest);
        if (cost < best) {  // NaN never wins, so the comparison cannot fail
          best = cost;
          chosen = model;
        }
      }
      break;
    }
    case RoutingStrategy::LatencyBasedRouting: {
      double best = kLargest;
      for (const auto* model : candidates) {
        auto it = health_.find(model->model_name);
        // A model with no recorded latency or no health entry counts as slowest, so measured
        // models win; with no measurements the front candidate stays.
        double latency = it != health_.end() ? it->second.avg_latency_ms.value_or(kLargest) : kLargest;
        if (latency < best) {
          best = latency;
          chosen = model;
        }
      }
      break;
    }
    case RoutingStrategy::SimpleShuffle: {
      std::uint64_t total = 0;
      // Weights default to 1. Weights 2 and 1 give total 3 and tickets 0 to 2: tickets 0 and 1
      // pick the first, and ticket 2 becomes 0 after subtracting 2 and picks the second.
      for (const auto* model : candidates) total += model->litellm_params.weight.value_or(1);
      // With every weight zero the front candidate is kept.
      if (total == 0) break;
      std::uint64_t ticket = std::uniform_int_distribution<std::uint64_t>(0, total - 1)(random_source());
      for (const auto* model : candidates) {
        std::uint64_t weight = model->litellm_params.weight.value_or(1);
        if (ticket < weight) {
          chosen = model;
          break;
        }
        ticket -= weight;
      }
      break;
    }
  }
  return chosen->model_name;
}

boost::asio::awaitable<std::expected<std::string, ProviderError>> RouterProvider::select_model(
    std::optional<std::string> requested) {
  if (requested) {
    if (auto served = serve_requested(*requested)) co_return *served;
  }
  // An empty model list would otherwise reset and select again without end.
  if (models_.empty()) co_return std::unexpected(ProviderError{"No models configured in router", {}});
  // The first round picks among healthy models; if none is healthy every model is reset to healthy
  // and the second round picks among all of them.
  for (int round = 0; round < 2; ++round) {
    {
      // This shared lock is scoped to its block so it is released before the exclusive lock below
      // on the same mutex; holding both would block.
      std::shared_lock lock(health_mutex_);
      std::vector<const LLMModelConfig*> candidates;
      for (const auto& model : models_) {
        auto it = health_.find(model.model_name);
        // A model without a health entry counts as healthy.
        if (it == health_.end() || it->second.healthy) candidates.push_back(&model);
      }
      if (auto chosen = pick_by_strategy(candidates)) {
        VQ_INFO(kTarget, "Selected model: {} (strategy: {})", *chosen, display_name(strategy_));
        co_return *chosen;
      }
    }
    VQ_WARN(kTarget, "All models unhealthy, resetting health status");
    std::unique_lock lock(health_mutex_);
    for (auto& [name, health] : health_) {
      health.healthy = true;
      health.consecutive_failures = 0;
    }
  }
  co_return std::unexpected(ProviderError{"No healthy model could be selected", {}});
}

boost::asio::awaitable<void> RouterProvider::record_success(std::string model, double latency_ms) {
  std::unique_lock lock(health_mutex_);
  auto it = health_.find(model);
  // Names without a health entry, such as dynamic deployments, are ignored.
  if (it == health_.end()) co_return;
  auto& health = it->second;
  health.consecutive_failures = 0;
  health.healthy = true;
  // Running average weighting the new sample 0.3: an average of 100 and a 200 ms call give 0.3 ×
  // 200 + 0.7 × 100 = 130; the first sample is taken as is.
  health.avg_latency_ms = health.avg_latency_ms ? 0.3 * latency_ms + 0.7 * *health.avg_latency_ms : latency_ms;
}

boost::asio::awaitable<void> RouterProvider::record_failure(std::string model) {
  std::unique_lock lock(health_mutex_);
  auto it = health_.find(model);
  if (it == health_.end()) co_return;
  auto& health = it->second;
  ++health.consecutive_failures;
  // With allowed_fails 3 the third failure in a row marks the model unhealthy; any success resets
  // the count and restores it.
  if (health.consecutive_failures >= config_.allowed_fails) {
    VQ_WARN(kTarget, "Model '{}' marked unhealthy after {} failures", model, health.consecutive_failures);
    health.healthy = false;
  }
}

std::optional<ModelHealth> RouterProvider::health_of(const std::string& model) const {
  std::shared_lock lock(health_mutex_);
  auto it = health_.find(model);
  // Returns a copy, so the caller holds no reference into the locked table.
  return it == health_.end() ? std::nullopt : std::optional<ModelHealth>(it->second);
}

std::size_t RouterProvider::dynamic_deployment_count() const {
  std::shared_lock lock(dynamic_mutex_);
  return dynamic_deployments_.size();
}

// ---- route resolution and request shaping ----

std::optional<LLMModelConfig> RouterProvider::find_model_entry(std::string_view model) const {
  // Configured entries are searched without a lock, since create fixes them; a dynamic entry is
  // copied under the shared lock.
  for (const auto& entry : models_) {
    if (entry.model_name == model) return entry;
  }
  std::shared_lock lock(dynamic_mutex_);
  auto it = dynamic_deployments_.find(std::string(model));
  if (it != dynamic_deployments_.end()) return it->second;
  return std::nullopt;
}

std::expected<std::pair<std::shared_ptr<LLMProvider>, std::string>, ProviderError> RouterProvider::resolve_provider(
    const LLMModelConfig& entry, std::string_view model) const {
  const auto& params = entry.litellm_params;
  const std::string& m = params.model;
  std::string hint;
  std::string actual_model_id;
  // Split at the first slash: "x/y/z" gives hint "x" and id "y/z". Without a slash the hint is
  // guessed from the name, the id is the whole name, and anything unmatched goes to "bedrock".
  if (auto slash = m.find('/'); slash != std::string::npos) {
    hint = m.substr(0, slash);
    actual_model_id = m.substr(slash + 1);
  } else if (m.starts_with("gpt-")) {
    hint = "openai";
    actual_model_id = m;
  } else if (m.find("claude") != std::string::npos) {
    hint = "anthropic";
    actual_model_id = m;
  } else {
    hint = "bedrock";
    actual_model_id = m;
  }

  // A litellm_proxy entry always goes through the proxy and fails without key and base rather than
  // falling back to the registry.
  if (params.custom_llm_provider == "litellm_proxy") {
    if (!params.api_key || !params.api_base) {
      return std::unexpected(ProviderError{
          fmt::format("litellm_proxy model '{}' requires api_key and api_base in litellm_params", model), {}});
    }
    VQ_INFO(kTarget, "Route: model '{}' -> litellm_proxy (actual_model_id: {}, api_base: {})", model,
            actual_model_id, *params.api_base);
    return std::pair<std::shared_ptr<LLMProvider>, std::string>{proxy_for(*params.api_key, *params.api_base),
                                                                 actual_model_id};
  }

  std::string lowered_name = lower(model);
  std::string lowered_id = lower(actual_model_id);
  // Families are matched on the requested name first, then on the model id; the first family in
  // list order that appears wins.
  auto family = std::ranges::find_if(kModelFamilies, [&](std::string_view f) {
    return lowered_name.find(f) != std::string::npos;
  });
  if (family == kModelFamilies.end()) {
    family = std::ranges::find_if(kModelFamilies, [&](std::string_view f) {
      return lowered_id.find(f) != std::string::npos;
    });
  }
  // A family model missing key or base is logged and falls through to the registry lookup by hint.
  if (family != kModelFamilies.end()) {
    if (!params.api_key) {
      VQ_WARN(kTarget, "{} model '{}' missing api_key in config, falling back to '{}'", *family, model, hint);
    } else if (!params.api_base) {
      VQ_WARN(kTarget, "{} model '{}' missing api_base in config, falling back to '{}'", *family, model, hint);
    } else {
      VQ_INFO(kTarget, "Route: model '{}' -> proxy provider [{}-compatible] (actual_model_id: {}, api_base: {})",
              model, *family, actual_model_id, *params.api_base);
      return std::pair<std::shared_ptr<LLMProvider>, std::string>{proxy_for(*params.api_key, *params.api_base),
                                                                   actual_model_id};
    }
  }

  auto provider = registry_->get(hint);
  // An unknown hint fails the call.
  if (!provider) return std::unexpected(ProviderError{fmt::format("Provider '{}' not found", hint), {}});
  VQ_INFO(kTarget, "Route: model '{}' -> provider '{}' (actual_model_id: {})", model, hint, actual_model_id);
  return std::pair<std::shared_ptr<LLMProvider>, std::string>{provider, actual_model_id};
}

std::shared_ptr<LLMProvider> RouterProvider::proxy_for(const std::string& api_key, const std::string& api_base) const {
  std::lock_guard lock(proxies_mutex_);
  // One proxy provider per distinct key and base pair, created on first use and shared by later
  // calls.
  auto& proxy = proxies_[{api_key, api_base}];
  if (!proxy) proxy = std::make_shared<proxy::LiteLLMProxyProvider>(api_key, api_base);
  return proxy;
}

ChatRequest RouterProvider::apply_model_params(ChatRequest request, const LLMModelConfig& entry) {
  const auto& params = entry.litellm_params;
  // Values already in the request win; config only fills keys the request lacks, so a request that
  // sets reasoning_effort keeps its own.
  if (params.reasoning_effort && !request.extra_params.contains("reasoning_effort")) {
    request.extra_params["reasoning_effort"] = *params.reasoning_effort;
  }
  if (params.cache_control_injection_points && !request.extra_params.contains("cache_control_injection_points")) {
    request.extra_params["cache_control_injection_points"] = *params.cache_control_injection_points;
  }
  for (const auto& [key, value] : params.extra_params) request.extra_params.try_emplace(key, value);
  return request;
}

void RouterProvider::apply_max_tokens_limit(std::string_view model, ChatRequest& request) const {
  // Strategy names are skipped since no model is known for them; prepare_call passes the selected
  // name.
  if (is_strategy_request(model)) return;
  auto it = max_tokens_limits_.find(std::string(model));
  if (it == max_tokens_limits_.end()) return;
  std::uint32_t limit = it->second;
  // With a cap of 4096, a request for 8000 is lowered to 4096, 1000 is kept, and a request without
  // max_tokens gets 4096.
  if (request.max_tokens) {
    if (*request.max_tokens > limit) {
      VQ_WARN(kTarget, "Capping max_tokens from {} to {} for model {}", *request.max_tokens, limit, model);
      request.max_tokens = limit;
    }
    return;
  }
  request.max_tokens = limit;
  VQ_DEBUG(kTarget, "Set default max_tokens={} for model {}", limit, model);
}

std::expected<RouterProvider::RoutedCall, ProviderError> RouterProvider::prepare_call(const std::string& model,
                                                                                   ChatRequest request) const {
  // A configured model's entry is read in place; only a dynamic one, which
  // may be dropped meanwhile, is copied.
  std::optional<LLMModelConfig> dynamic;
  const LLMModelConfig* entry = nullptr;
  auto configured = std::ranges::find(models_, model, &LLMModelConfig::model_name);
  if (configured != models_.end()) {
    entry = &*configured;
  } else if ((dynamic = find_model_entry(model))) {
    entry = &*dynamic;
  }
  if (!entry) return std::unexpected(ProviderError{fmt::format("Model '{}' not found in router", model), {}});
  auto resolved = resolve_provider(*entry, model);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  request = apply_model_params(std::move(request), *entry);
  // The cap is looked up by the router's model name, not the provider's model id, and applied
  // after the model params.
  apply_max_tokens_limit(model, request);
  return RoutedCall{std::move(resolved->first), std::move(resolved->second), std::move(request)};
}

boost::asio::awaitable<std::expected<ChatStream, ProviderError>> RouterProvider::route_request(ChatRequest request,
                                                                                              std::string model) {
  auto call = prepare_call(model, std::move(request));
  if (!call) co_return std::unexpected(std::move(call.error()));
  // Success here means the stream was opened; errors later in the stream reach the caller through
  // it and are not counted against the model.
  co_return co_await call->provider->chat_stream(std::move(call->request), std::move(call->actual_model_id));
}

// ---- calls ----

template <class Result, class Attempt>
boost::asio::awaitable<std::expected<Result, ProviderError>> RouterProvider::with_fallbacks(
    const ChatRequest& request, const std::string& model, bool streaming, Attempt attempt) {
  const std::string prefix = streaming ? "[Streaming] " : "";
  // Built before the co_await: g++ 12 mishandles temporaries inside it.
  std::optional<std::string> requested;
  if (!is_strategy_request(model)) requested = model;
  auto selected = co_await select_model(std::move(requested));
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  const std::string chosen = *selected;
  VQ_INFO(kTarget, "{}Router executing with model: {}", prefix, chosen);
  // Names already tried; a fallback listed twice or naming the first model is not retried.
  std::vector<std::string> attempted = {chosen};
  // Latency is measured from before the first attempt, so a fallback's recorded latency includes
  // the failed attempts.
  auto start = std::chrono::steady_clock::now();

  auto result = co_await attempt(chosen, request);
  if (result) {
    if (streaming) VQ_INFO(kTarget, "[Streaming] Successfully started stream with model: {}", chosen);
    co_await record_success(chosen, elapsed_ms(start));
    co_return result;
  }
  // A call its caller cancelled (a client that left) says nothing of the
  // model: no failure is counted against it, and nobody waits for a fallback.
  const boost::asio::cancellation_state caller = co_await boost::asio::this_coro::cancellation_state;
  if (caller.cancelled() != boost::asio::cancellation_type::none) {
    VQ_INFO(kTarget, "{}Call to model '{}' cancelled by its caller", prefix, chosen);
    co_return result;
  }
  // The streamed call logs the whole cause chain, the whole-answer call the message.
  VQ_ERROR(kTarget, "{}Model '{}' failed: {}", prefix, chosen,
           streaming ? result.error().with_causes() : result.error().message);
  co_await record_failure(chosen);

  // Only the first model's chain is walked; the fallbacks' own chains are not followed.
  auto chain = fallback_chains_.find(chosen);
  if (config_.enable_fallbacks && chain != fallback_chains_.end()) {
    for (const auto& fallback : chain->second) {
      if (std::ranges::find(attempted, fallback) != attempted.end()) continue;
      VQ_INFO(kTarget, "{}Trying fallback model: {}", prefix, fallback);
      attempted.push_back(fallback);
      auto retried = co_await attempt(fallback, request);
      if (retried) {
        if (streaming) VQ_INFO(kTarget, "[Streaming] Successfully started stream with fallback model: {}", fallback);
        co_await record_success(fallback, elapsed_ms(start));
        co_return retried;
      }
      VQ_ERROR(kTarget, "{}Fallback model '{}' failed: {}", prefix, fallback, retried.error().with_causes());
      co_await record_failure(fallback);
    }
  }
  // The error lists every name tried, in order.
  co_return std::unexpected(ProviderError{prefix + "All models failed. Attempted: " + quoted_list(attempted), {}});
}

boost::asio::awaitable<std::expected<ChatStream, ProviderError>> RouterProvider::chat_stream(ChatRequest request,
                                                                                            std::string model) {
  co_return co_await with_fallbacks<ChatStream>(
      request, model, true, [this](const std::string& name, const ChatRequest& original) {
        return route_request(original, name);  // each attempt gets its own copy
      });
}

boost::asio::awaitable<std::expected<ChatResponse, ProviderError>> RouterProvider::chat(ChatRequest request,
                                                                                       std::string model) {
  co_return co_await with_fallbacks<ChatResponse>(
      request, model, false, [this](const std::string& name, const ChatRequest& original) {
        return call_with_logging(name, original);
      });
}

boost::asio::awaitable<std::expected<ChatResponse, ProviderError>> RouterProvider::call_with_logging(
    std::string model, ChatRequest request) {
  auto call = prepare_call(model, std::move(request));
  if (!call) co_return std::unexpected(std::move(call.error()));

  std::string id = vq_core::utils::generate_request_id();
  auto start = std::chrono::steady_clock::now();
  // Session id and provider name are taken before the request is moved into the provider call, for
  // the response record.
  std::optional<std::string> session_id = call->request.session_id;
  std::string provider_name = call->provider->name();
  // Request records are written only when the log is enabled.
  if (auto log = request_log(); log && log->enabled()) {
    LLMRequestRecord record;
    record.request_id = id;
    record.chat_id = call->request.chat_id;
    record.session_id = call->request.session_id;
    record.human_user_id = call->request.human_user_id;
    record.model_name = model;
    record.provider = provider_name;
    record.messages.assign(call->request.messages.begin(), call->request.messages.end());
    record.request_time = std::chrono::system_clock::now();
    co_await log->log_request(std::move(record));
  }
  auto answer = co_await call->provider->chat(std::move(call->request), std::move(call->actual_model_id));
  if (auto log = request_log()) {
    LLMResponseRecord record;
    record.request_id = id;
    record.latency_ms = static_cast<std::uint64_t>(elapsed_ms(start));
    record.session_id = session_id;
    record.success = answer.has_value();
    if (answer) {
      // On success the whole answer is logged; on failure only the model name and the error
      // message.
      record.response = *answer;
    } else {
      record.response.model = model;
      record.error = answer.error().message;
    }
    co_await log->log_response(std::move(record));
  }
  co_return answer;
}

boost::asio::awaitable<std::expected<void, ProviderError>> RouterProvider::health_check() {
  // Only logs the counts; it always reports success and calls no provider.
  VQ_INFO(kTarget, "Router health check: {} providers, {} models", registry_->list_providers().size(), models_.size());
  co_return std::expected<void, ProviderError>{};
}

}  // namespace vq_core::llm::providers::router
