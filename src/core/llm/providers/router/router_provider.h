#pragma once
// The provider named "router": picks a configured model for each call,
// shapes the request for it, routes it to the provider that reaches it,
// falls back along the model's chain on failure and keeps per-model health.
#include "core/llm/config/llm_config.h"
#include "core/llm/config/router_settings.h"
#include "core/llm/provider.h"
#include "core/llm/registry.h"

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace vq_core::llm::providers::router {

using config::LLMModelConfig;

enum class RoutingStrategy { SimpleShuffle, LatencyBasedRouting, CostBasedRouting };

// Any text other than the two exact names gives simple shuffle.
RoutingStrategy parse_routing_strategy(std::string_view text);
std::string_view display_name(RoutingStrategy strategy);

struct ModelHealth {
  std::optional<double> avg_latency_ms;
  std::uint32_t consecutive_failures = 0;
  bool healthy = true;
  bool operator==(const ModelHealth&) const = default;
};

// Deployments made at run time for requested names that are not configured
// are kept up to this many; the oldest goes first.
inline constexpr std::size_t kMaxDynamicDeployments = 256;

class RouterProvider : public LLMProvider, public std::enable_shared_from_this<RouterProvider> {
 public:
  // Builds the registry over `llm_config` and the router around it.
  static boost::asio::awaitable<std::expected<std::shared_ptr<RouterProvider>, ProviderError>> from_llm_config(
      config::RouterConfig router_config, const config::LLMConfig& llm_config);
  // The router over an existing registry; `models` in any order (sorted here
  // by priority, highest first, equal ones keeping their order).
  static std::shared_ptr<RouterProvider> create(config::RouterConfig router_config,
                                                std::shared_ptr<LLMRegistry> registry,
                                                std::vector<LLMModelConfig> models);

  static std::map<std::string, std::vector<std::string>> build_fallback_chains(
      const std::vector<LLMModelConfig>& models);
  static std::map<std::string, std::uint32_t> build_max_tokens_limits(const std::vector<LLMModelConfig>& models);
  // Every model of every provider, in provider order, each list in file order.
  static std::vector<LLMModelConfig> collect_models(const config::LLMConfig& llm_config);

  std::string name() const override { return "router"; }
  boost::asio::awaitable<std::expected<ChatResponse, ProviderError>> chat(ChatRequest request,
                                                                         std::string model) override;
  boost::asio::awaitable<std::expected<ChatStream, ProviderError>> chat_stream(ChatRequest request,
                                                                              std::string model) override;
  boost::asio::awaitable<std::expected<void, ProviderError>> health_check() override;

  // The model to call: the requested one when it can be served, else one
  // picked by the strategy among the healthy models.
  boost::asio::awaitable<std::expected<std::string, ProviderError>> select_model(
      std::optional<std::string> requested);
  boost::asio::awaitable<void> record_success(std::string model, double latency_ms);
  boost::asio::awaitable<void> record_failure(std::string model);

  std::optional<LLMModelConfig> find_model_entry(std::string_view model) const;
  std::expected<std::pair<std::shared_ptr<LLMProvider>, std::string>, ProviderError> resolve_provider(
      const LLMModelConfig& entry, std::string_view model) const;
  static ChatRequest apply_model_params(ChatRequest request, const LLMModelConfig& entry);
  void apply_max_tokens_limit(std::string_view model, ChatRequest& request) const;
  boost::asio::awaitable<std::expected<ChatStream, ProviderError>> route_request(ChatRequest request,
                                                                                std::string model);
  boost::asio::awaitable<std::expected<ChatResponse, ProviderError>> call_with_logging(std::string model,
                                                                                      ChatRequest request);

  const std::vector<LLMModelConfig>& models() const { return models_; }
  const std::map<std::string, std::vector<std::string>>& fallback_chains() const { return fallback_chains_; }
  RoutingStrategy strategy() const { return strategy_; }
  std::optional<ModelHealth> health_of(const std::string& model) const;
  std::size_t dynamic_deployment_count() const;
  const LLMRegistry& registry() const { return *registry_; }

 private:
  struct RoutedCall {
    std::shared_ptr<LLMProvider> provider;
    std::string actual_model_id;
    ChatRequest request;
  };

  RouterProvider() = default;
  // Finds, resolves and shapes: the provider, its model id and the request.
  std::expected<RoutedCall, ProviderError> prepare_call(const std::string& model, ChatRequest request) const;
  // Selection, the attempt, the fallback chain and the health records.
  template <class Result, class Attempt>
  boost::asio::awaitable<std::expected<Result, ProviderError>> with_fallbacks(const ChatRequest& request,
                                                                              const std::string& model,
                                                                              bool streaming, Attempt attempt);
  std::optional<std::string> pick_by_strategy(const std::vector<const LLMModelConfig*>& candidates) const;
  std::optional<std::string> serve_requested(const std::string& requested);
  // The gateway client for one key and address, made on first use.
  std::shared_ptr<LLMProvider> proxy_for(const std::string& api_key, const std::string& api_base) const;

  config::RouterConfig config_;
  std::shared_ptr<LLMRegistry> registry_;
  std::vector<LLMModelConfig> models_;
  std::map<std::string, std::vector<std::string>> fallback_chains_;
  std::map<std::string, std::uint32_t> max_tokens_limits_;
  RoutingStrategy strategy_ = RoutingStrategy::SimpleShuffle;

  // Held only for a lookup or an update, never across a model call.
  mutable std::shared_mutex health_mutex_;
  std::map<std::string, ModelHealth> health_;
  mutable std::shared_mutex dynamic_mutex_;
  std::map<std::string, LLMModelConfig> dynamic_deployments_;
  std::deque<std::string> dynamic_order_;  // oldest first, for the cap
  // Gateway clients by key and address: they hold no state of a call, and
  // making one per call cost a share of a relayed call's time.
  mutable std::mutex proxies_mutex_;
  mutable std::map<std::pair<std::string, std::string>, std::shared_ptr<LLMProvider>> proxies_;
};

}  // namespace vq_core::llm::providers::router
