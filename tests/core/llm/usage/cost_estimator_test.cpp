// Prices of model calls: the built-in table, prefix matching, configured
// prices and the refresh from a price list served on 127.0.0.1.
#include "core/llm/cost_estimator.h"

#include "core/llm/config/llm_config.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"

#include <gtest/gtest.h>

namespace vq_core::llm {
namespace {

using vq_test::run_async;

config::LLMModelConfig configured(std::string name, std::optional<double> input, std::optional<double> output) {
  config::LLMModelConfig model;
  model.model_name = std::move(name);
  model.litellm_params.input_cost_per_token = input;
  model.litellm_params.output_cost_per_token = output;
  return model;
}

// Each case is priced after load_built_in_prices and one configured key, "claude-sonnet-4" at 1e-6
// per token; the uncached share is prompt minus cached minus creation, floored at zero. For
// gpt-4o's 1000/500/200/100 that is 700 × 2.5e-6 + 500 × 10e-6 + 200 × 0.25e-6 + 100 × 3.125e-6 =
// 0.0071125.
TEST(CostEstimator, PricesCallsFromTheTableByExactOrLongestPrefix) {
  CostEstimator estimator;
  // No table yet: the generic price (1.00 in, 2.00 out per million).
  EXPECT_DOUBLE_EQ(estimator.estimate_cost("anything", 1'000'000, 1'000'000, 0, 0), 3.0);
  estimator.load_built_in_prices();
  estimator.register_config_pricing({configured("claude-sonnet-4", 1e-6, 1e-6)});
  struct Case {
    const char* model;
    std::uint32_t prompt, completion, cached, creation;
    double cost;
  };
  const Case cases[] = {
      {"claude-sonnet-4-20250514", 1'000'000, 0, 0, 0, 3.0},
      {"gpt-4o", 1000, 500, 200, 100, 0.0071125},
      {"gpt-4o", 100, 0, 300, 0, 300 * 0.25e-6},  // more cached than prompt: nothing uncached
      {"gpt-4o", 0, 0, 0, 0, 0.0},
      // The longest key that begins the name wins, whatever the map order.
      {"claude-sonnet-4-20250514-thinking", 1'000'000, 0, 0, 0, 3.0},
      {"claude-sonnet-4-5", 1'000'000, 0, 0, 0, 1.0},
      // A key is never matched by a shorter name: the generic price.
      {"gpt-4", 1'000'000, 0, 0, 0, 1.0},
      {"", 0, 1'000'000, 0, 0, 2.0},
  };
  for (const auto& c : cases) {
    // The tolerance absorbs rounding in sums of per-token doubles; the model name is printed so a
    // failing case can be told apart.
    EXPECT_NEAR(estimator.estimate_cost(c.model, c.prompt, c.completion, c.cached, c.creation), c.cost, 1e-12)
        << c.model;
  }
  // Without cache prices of its own: 0.1 and 1.25 times the input price.
  estimator.register_config_pricing({configured("plain", 2e-6, std::nullopt)});
  // With no output price the 50 completion tokens add nothing. The 100 uncached tokens cost 2e-6
  // each, the 100 cached cost 0.2e-6 and the 100 created cost 2.5e-6.
  EXPECT_NEAR(estimator.estimate_cost("plain", 300, 50, 100, 100), 100 * 2e-6 + 100 * 0.2e-6 + 100 * 2.5e-6, 1e-15);
}

TEST(CostEstimator, ConfiguredPricesSurviveARefreshThatReplacesTheRest) {
  CostEstimator estimator;
  estimator.load_built_in_prices();
  // "skipped" has neither price, so registering it leaves no entry and exact_pricing finds
  // nothing.
  estimator.register_config_pricing({configured("house-model", 4e-6, 8e-6), configured("skipped", std::nullopt, std::nullopt)});
  EXPECT_FALSE(estimator.exact_pricing("skipped"));

  // Only two of the five entries count as taken. Below, listed-chat is one of them, and the
  // configured house-model price of 4e-6 still beats the listed 9e-6.
  auto taken = estimator.apply_price_list(R"({
    "listed-chat": {"mode": "chat", "input_cost_per_token": 5e-6, "output_cost_per_token": 6e-6, "litellm_provider": "x"},
    "house-model": {"mode": "chat", "input_cost_per_token": 9e-6, "output_cost_per_token": 9e-6},
    "an-embedding": {"mode": "embedding", "input_cost_per_token": 1e-6, "output_cost_per_token": 0},
    "no-output": {"mode": "chat", "input_cost_per_token": 1e-6},
    "sample_spec": {"mode": "one of: chat, embedding", "max_tokens": "text is ignored"}
  })");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, 2u);
  EXPECT_TRUE(estimator.exact_pricing("listed-chat"));
  // The refresh replaces the built-in table, so gpt-4o is no longer priced exactly.
  EXPECT_FALSE(estimator.exact_pricing("gpt-4o")) << "built-in prices go with the refresh";
  EXPECT_EQ(estimator.exact_pricing("house-model")->input_cost_per_token, 4e-6);

  // Each input must be refused whole: text that is not JSON, a price given as a string, and an
  // object that repeats a key.
  for (const char* unreadable : {"<html>502</html>", R"({"m": {"input_cost_per_token": "cheap"}})",
                                 R"({"m": {"mode": "chat", "mode": "chat"}})"}) {
    EXPECT_FALSE(estimator.apply_price_list(unreadable)) << unreadable;
  }
  EXPECT_TRUE(estimator.exact_pricing("listed-chat")) << "a failed refresh keeps the table";
}

TEST(CostEstimator, RefreshSettingsAndAFetchFromTheConfiguredAddress) {
  vq_test::ScopedEnv env;
  // Text that is not a number, a negative, zero or an empty value all fall back to the 3600-second
  // default; only a positive count is taken.
  const std::pair<const char*, long> intervals[] = {{"abc", 3600}, {"-5", 3600}, {"0", 3600}, {"", 3600}, {"90", 90}};
  for (const auto& [text, seconds] : intervals) {
    env.set("PRICING_REFRESH_INTERVAL_SECS", text);
    EXPECT_EQ(cost_estimator::refresh_interval().count(), seconds) << text;
  }
  env.unset("PRICING_REFRESH_INTERVAL_SECS");
  EXPECT_EQ(cost_estimator::refresh_interval().count(), 3600);
  env.unset("PRICING_LIST_URL");
  // Without PRICING_LIST_URL the default list address is used.
  EXPECT_TRUE(cost_estimator::price_list_url().starts_with("https://raw.githubusercontent.com/BerriAI/litellm/"));

  // The scripted gateway serves queued replies in order from a local address. The first fetch gets
  // the JSON list and the second gets a 503 page.
  vq_test::ScriptedGateway list;
  env.set("PRICING_LIST_URL", list.base_url() + "/prices.json");
  EXPECT_EQ(cost_estimator::price_list_url(), list.base_url() + "/prices.json");
  list.enqueue(vq_test::GatewayReply::json(
      200, R"({"gw-model": {"mode": "chat", "input_cost_per_token": 1e-6, "output_cost_per_token": 2e-6}})"));
  list.enqueue(vq_test::GatewayReply::json(503, "<html>busy</html>"));
  CostEstimator estimator;
  EXPECT_TRUE(run_async(cost_estimator::fetch_prices_once(estimator, cost_estimator::price_list_url())));
  // The failed second fetch returns false yet keeps gw-model from the first, as the next check
  // shows.
  EXPECT_FALSE(run_async(cost_estimator::fetch_prices_once(estimator, cost_estimator::price_list_url())));
  EXPECT_TRUE(estimator.exact_pricing("gw-model"));
  // Both fetches reach the server as plain GETs of the path given in PRICING_LIST_URL.
  ASSERT_EQ(list.requests().size(), 2u);
  EXPECT_EQ(list.requests()[0].method, "GET");
  EXPECT_EQ(list.requests()[0].target, "/prices.json");
}

}  // namespace
}  // namespace vq_core::llm
