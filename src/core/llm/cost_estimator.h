#pragma once
// The process-wide table of per-token model prices that turns the token
// counts of one call into an estimated cost. It starts with a few built-in
// prices, takes the prices written in the model configuration, and is
// refreshed in the background from a public price list (the chat entries of
// LiteLLM's model_prices_and_context_window.json). Prices from the model
// configuration outlive every refresh.
#include "core/llm/config/llm_config.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vq_core::llm {

// Prices per single token in the price list's money unit.
struct ModelPricing {
  double input_cost_per_token = 0.0;
  double output_cost_per_token = 0.0;
  std::optional<double> cache_read_input_token_cost;      // else 0.1 x input
  std::optional<double> cache_creation_input_token_cost;  // else 1.25 x input
  bool operator==(const ModelPricing&) const = default;
};

using PriceTable = std::unordered_map<std::string, ModelPricing>;

class CostEstimator {
 public:
  // On the first call only: loads the built-in prices and starts the
  // background refresh on `executor`.
  void with_default_prices(const boost::asio::any_io_executor& executor);
  // Adds or replaces one entry per model that names an input or output price.
  void register_config_pricing(const std::vector<config::LLMModelConfig>& models);
  // The cost of one call; `prompt` includes `cached` and `cache_creation`.
  // Never negative; a model without a price of its own is priced by the
  // longest table key that starts its name, else at a generic price.
  double estimate_cost(std::string_view model, std::uint32_t prompt, std::uint32_t completion,
                       std::uint32_t cached, std::uint32_t cache_creation) const;

  // Replaces the table by the chat entries of a price list (JSON text), the
  // configured prices laid over them. Gives the number of listed entries
  // taken, or the reader's error (the table is then unchanged).
  std::expected<std::size_t, std::string> apply_price_list(std::string_view json_text);
  // Replaces the table by the built-in prices (configured ones laid over).
  void load_built_in_prices();
  std::optional<ModelPricing> exact_pricing(const std::string& model) const;

 private:
  ModelPricing find_pricing(std::string_view model) const;
  void install(PriceTable table);  // under the write lock

  mutable std::shared_mutex mutex_;
  std::optional<PriceTable> table_;  // none until first loaded
  PriceTable configured_;            // guarded by mutex_
  std::atomic<bool> initialized_{false};
};

namespace cost_estimator {

// The process-wide estimator, created on first use.
CostEstimator& global();

// PRICING_LIST_URL, else the raw price list on LiteLLM's main branch.
std::string price_list_url();
// PRICING_REFRESH_INTERVAL_SECS as whole seconds; 3600 when unset, unreadable or 0.
std::chrono::seconds refresh_interval();

// One fetch of the price list; true when the table was replaced.
boost::asio::awaitable<bool> fetch_prices_once(CostEstimator& estimator, std::string url);
// Fetches at once, then every interval; never returns on its own.
boost::asio::awaitable<void> refresh_pricing_task(CostEstimator& estimator);

}  // namespace cost_estimator

}  // namespace vq_core::llm
