/*
 * Keeps a lock-guarded table from model name to per-token prices and uses it to price the token
 * counts of one call. The table is filled either by the built-in prices or by a downloaded price
 * list. Both go through install, which lays the prices from the model configuration (kept apart in
 * configured_) over the new table, so no reload drops them. Readers take the shared lock; each
 * replacement and configuration update takes the unique lock. A coroutine started once by
 * with_default_prices wakes at a fixed interval, downloads the list and hands its text to
 * apply_price_list; a failed download leaves the table as it was.
 */
#include "core/llm/cost_estimator.h"

#include "infra/http_client/http_client.h"
#include "infra/json/reader.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

namespace vq_core::llm {
namespace {

constexpr const char* kTarget = "vq_core::llm::cost_estimator";
constexpr const char* kDefaultPriceListUrl =
    "https://raw.githubusercontent.com/BerriAI/litellm/main/model_prices_and_context_window.json";
constexpr std::chrono::seconds kDefaultInterval{3600};

// Converts prices given per million tokens to per-token prices, e.g. 3.00 becomes 0.000003.
constexpr ModelPricing per_million(double input, double output, double cache_read, double cache_creation) {
  return {input / 1'000'000.0, output / 1'000'000.0, cache_read / 1'000'000.0, cache_creation / 1'000'000.0};
}

// Used by find_pricing when neither an exact key nor a prefix key matches: 0.000001 per input
// token and 0.000002 per output token.
const ModelPricing kFallback = per_million(1.00, 2.00, 0.10, 1.25);

// The starting table until a price list is applied; install lays the configured prices over it
// like over any other table.
PriceTable built_in_prices() {
  return {
      {"claude-sonnet-4-20250514", per_million(3.00, 15.00, 0.30, 3.75)},
      {"claude-opus-4-20250514", per_million(15.00, 75.00, 1.50, 18.75)},
      {"gpt-4o", per_million(2.50, 10.00, 0.25, 3.125)},
  };
}

// One entry of the public price list; members this system does not use are
// read only so that a wrongly typed one refuses the list as a whole.
struct LiteLLMModelPricing {
  static constexpr std::string_view json_name = "LiteLLMModelPricing";
  std::optional<std::string> litellm_provider;
  std::optional<double> input_cost_per_token;
  std::optional<double> output_cost_per_token;
  std::optional<double> cache_read_input_token_cost;
  std::optional<double> cache_creation_input_token_cost;
  std::optional<double> input_cost_per_token_above_200k_tokens;
  std::optional<double> cache_creation_input_token_cost_above_1hr;
  // apply_price_list takes only entries whose mode is exactly "chat"; an entry without a mode is
  // not taken.
  std::optional<std::string> mode;

  // Each member is asked for as optional, so an entry may leave out any of them and still be read.
  static LiteLLMModelPricing read_json(vq_infra::json::RecordReader& r) {
    LiteLLMModelPricing p;
    p.litellm_provider = r.optional<std::string>("litellm_provider");
    p.input_cost_per_token = r.optional<double>("input_cost_per_token");
    p.output_cost_per_token = r.optional<double>("output_cost_per_token");
    p.cache_read_input_token_cost = r.optional<double>("cache_read_input_token_cost");
    p.cache_creation_input_token_cost = r.optional<double>("cache_creation_input_token_cost");
    p.input_cost_per_token_above_200k_tokens = r.optional<double>("input_cost_per_token_above_200k_tokens");
    p.cache_creation_input_token_cost_above_1hr = r.optional<double>("cache_creation_input_token_cost_above_1hr");
    p.mode = r.optional<std::string>("mode");
    return p;
  }
};

}  // namespace

// The caller must hold the unique lock. Configured prices replace same-named entries and add the
// models the new table lacks, so no later load undoes register_config_pricing.
void CostEstimator::install(PriceTable table) {
  for (const auto& [name, pricing] : configured_) table.insert_or_assign(name, pricing);
  table_ = std::move(table);
}

void CostEstimator::load_built_in_prices() {
  std::unique_lock lock(mutex_);
  install(built_in_prices());
}

void CostEstimator::with_default_prices(const boost::asio::any_io_executor& executor) {
  // exchange returns the earlier value, so only the first caller, even among concurrent callers,
  // loads prices and spawns the task; an executor passed later is ignored.
  if (initialized_.exchange(true)) return;
  load_built_in_prices();
  // The detached task keeps a reference to *this, so the estimator must outlive it, which the
  // never-destroyed instance from global() does.
  boost::asio::co_spawn(executor, cost_estimator::refresh_pricing_task(*this), boost::asio::detached);
}

void CostEstimator::register_config_pricing(const std::vector<config::LLMModelConfig>& models) {
  std::size_t added = 0;
  std::size_t updated = 0;
  {
    std::unique_lock lock(mutex_);
    // An empty table is made so that configured prices are found before any load; a later load
    // still replaces it through install.
    if (!table_) table_.emplace();
    for (const auto& model : models) {
      const auto& params = model.litellm_params;
      // A model that names only one of the two prices gets 0 for the other, e.g. an input price
      // alone leaves the output price at 0.
      if (!params.input_cost_per_token && !params.output_cost_per_token) continue;
      ModelPricing pricing{params.input_cost_per_token.value_or(0.0), params.output_cost_per_token.value_or(0.0),
                           params.cache_read_input_token_cost, params.cache_creation_input_token_cost};
      // Also kept apart so that install can lay it over each later table.
      configured_.insert_or_assign(model.model_name, pricing);
      // insert_or_assign reports true only for a new key, which splits the count into added and
      // updated.
      if (table_->insert_or_assign(model.model_name, pricing).second) {
        ++added;
        VQ_DEBUG(kTarget, "Registered pricing for '{}' from config", model.model_name);
      } else {
        ++updated;
        VQ_DEBUG(kTarget, "Updated pricing for '{}' from config", model.model_name);
      }
    }
  }
  // Logged after the lock is released.
  if (added + updated > 0)
    VQ_INFO(kTarget, "Registered {} new models and updated {} models from config", added, updated);
}

ModelPricing CostEstimator::find_pricing(std::string_view model) const {
  std::shared_lock lock(mutex_);
  if (table_) {
    // An exact key is tried first and wins over any prefix.
    if (auto it = table_->find(std::string(model)); it != table_->end()) return it->second;
    // Only a key that begins the name counts, and the longest wins, so the
    // choice never depends on the map's order.
    const PriceTable::value_type* best = nullptr;
    // A linear scan: with keys "gpt-4" and "gpt-4o", the name "gpt-4o-mini" starts with both and
    // takes "gpt-4o", the longer one; "mini-gpt-4o" matches neither.
    for (const auto& entry : *table_) {
      if (model.starts_with(entry.first) && (!best || entry.first.size() > best->first.size())) best = &entry;
    }
    if (best) {
      VQ_DEBUG(kTarget, "Using pricing for '{}' based on pattern match with '{}'", model, best->first);
      return best->second;
    }
  }
  // Also reached when no table has been loaded yet.
  VQ_WARN(kTarget, "No pricing found for model '{}', using generic fallback", model);
  return kFallback;
}

double CostEstimator::estimate_cost(std::string_view model, std::uint32_t prompt, std::uint32_t completion,
                                    std::uint32_t cached, std::uint32_t cache_creation) const {
  const ModelPricing pricing = find_pricing(model);
  // Cached and cache-creation tokens are taken out of the prompt, each step floored at zero so the
  // unsigned subtraction cannot wrap: prompt 1000, cached 200, creation 100 leaves 700 uncached.
  std::uint32_t uncached = prompt > cached ? prompt - cached : 0;
  uncached = uncached > cache_creation ? uncached - cache_creation : 0;
  double cost = 0.0;
  if (uncached != 0) cost += static_cast<double>(uncached) * pricing.input_cost_per_token;
  if (completion != 0) cost += static_cast<double>(completion) * pricing.output_cost_per_token;
  // Without a price of their own, cached tokens cost a tenth of the input price and cache creation
  // 1.25 times it.
  if (cached != 0)
    cost += static_cast<double>(cached) *
            pricing.cache_read_input_token_cost.value_or(0.1 * pricing.input_cost_per_token);
  if (cache_creation != 0)
    cost += static_cast<double>(cache_creation) *
            pricing.cache_creation_input_token_cost.value_or(1.25 * pricing.input_cost_per_token);
  // With per-million prices 3, 15, 0.30 and 3.75 and 500 completion tokens, the example above
  // gives 700×0.000003 + 500×0.000015 + 200×0.0000003 + 100×0.00000375 = 0.010035.
  return cost;
}

std::expected<std::size_t, std::string> CostEstimator::apply_price_list(std::string_view json_text) {
  // Parsed before the lock is taken, so readers are not held up by the parse; a parse failure
  // returns before the table is touched.
  auto list = vq_infra::json::read<std::map<std::string, LiteLLMModelPricing>>(json_text);
  if (!list) return std::unexpected(list.error().message);
  PriceTable table;
  for (auto& [name, entry] : *list) {
    // An empty optional compares unequal to "chat", so entries without a mode are dropped, as are
    // those lacking either price.
    if (entry.mode != "chat" || !entry.input_cost_per_token || !entry.output_cost_per_token) continue;
    table.emplace(name, ModelPricing{*entry.input_cost_per_token, *entry.output_cost_per_token,
                                     entry.cache_read_input_token_cost, entry.cache_creation_input_token_cost});
  }
  // Counted before install, so configured models laid over the table are not in the count.
  std::size_t count = table.size();
  std::unique_lock lock(mutex_);
  install(std::move(table));
  return count;
}

// Exact key only: unlike find_pricing, there is no prefix match, no fallback and no warning.
std::optional<ModelPricing> CostEstimator::exact_pricing(const std::string& model) const {
  std::shared_lock lock(mutex_);
  if (!table_) return std::nullopt;
  auto it = table_->find(model);
  if (it == table_->end()) return std::nullopt;
  return it->second;
}

namespace cost_estimator {

CostEstimator& global() {
  // Static initialisation runs the lambda once, even when the first calls are concurrent.
  static CostEstimator* instance = [] {
    VQ_INFO(kTarget, "Initialized global cost estimator");
    return new CostEstimator();  // lives until the process ends; the refresh task holds it
  }();
  return *instance;
}

std::string price_list_url() {
  const char* url = vq_infra::process::env_setting("PRICING_LIST_URL");
  // A variable set to the empty string counts as unset.
  return url && *url ? std::string(url) : std::string(kDefaultPriceListUrl);
}

std::chrono::seconds refresh_interval() {
  const char* text = vq_infra::process::env_setting("PRICING_REFRESH_INTERVAL_SECS");
  if (!text) return kDefaultInterval;
  std::string_view value(text);
  std::uint64_t seconds = 0;
  // from_chars takes no sign or spaces and reports overflow in ec; requiring `end` to reach the
  // end of the text refuses values such as "60s".
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // 0 is no period; it would refresh in a tight loop.
  if (ec != std::errc() || end != value.data() + value.size() || value.empty() || seconds == 0 ||
      seconds > 100ULL * 365 * 24 * 3600)
    return kDefaultInterval;
  return std::chrono::seconds(seconds);
}

namespace {
boost::asio::awaitable<std::expected<std::size_t, std::string>> download_and_apply(CostEstimator& estimator,
                                                                                    std::string url) {
  namespace http = vq_infra::http_client;
  // A new client is made for each fetch; a failure to create it, send the request or read the body
  // becomes the error string.
  auto client = http::HttpClient::create();
  if (!client) co_return std::unexpected(client.error().message);
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  auto body = co_await response->read_all();  // whatever the status
  if (!body) co_return std::unexpected(body.error().message);
  // A body that does not read as the expected map yields the reader's error, and the table stays
  // as it was.
  co_return estimator.apply_price_list(*body);
}
}  // namespace

boost::asio::awaitable<bool> fetch_prices_once(CostEstimator& estimator, std::string url) {
  auto outcome = co_await download_and_apply(estimator, std::move(url));
  if (!outcome) {
    // The short warning goes out at warn level; the reason only at debug level.
    VQ_WARN(kTarget, "Background fetch: Failed to fetch pricing from network");
    VQ_DEBUG(kTarget, "Price list fetch failed: {}", outcome.error());
    co_return false;
  }
  VQ_INFO(kTarget, "Background fetch: Successfully fetched pricing for {} models from LiteLLM", *outcome);
  co_return true;
}

boost::asio::awaitable<void> refresh_pricing_task(CostEstimator& estimator) {
  // Both are read once, when the task starts; changes to the environment after that are not seen.
  const auto interval = refresh_interval();
  const std::string url = price_list_url();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // next starts at now, so the first wait ends at once and the first fetch follows right after
  // startup.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);  // a tick missed during a slow fetch fires at once
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Advanced from the scheduled time, not from when the fetch ends, which keeps a fixed cadence;
    // the result of the fetch is ignored and the loop goes on.
    next += interval;
    co_await fetch_prices_once(estimator, url);
  }
}

}  // namespace cost_estimator
}  // namespace vq_core::llm
