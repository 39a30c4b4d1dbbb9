/*
 * Tests the router's parts without any network: model order and fallback chains, output-token
 * caps, strategy parsing, building the registry, resolving a route to a provider, shaping
 * requests, choosing a model, dynamic deployments and health records. router_over builds a
 * RouterProvider over a registry of NamedProvider objects that only report a name, so each route
 * is checked by which provider object comes back. model() builds config entries whose gateway
 * identifier defaults to "litellm_proxy/" plus the name.
 */
#include "core/llm/providers/router/router_provider.h"

#include "core/llm/request_log.h"
#include "infra/log/capture.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"

#include <gtest/gtest.h>

namespace vq_core::llm::providers::router {
namespace {

namespace asio = boost::asio;
using config::LLMConfig;
using config::RouterConfig;
using vq_infra::log::Level;
using vq_infra::log::LogCapture;
using vq_test::GatewayReply;
using vq_test::run_async;
using vq_test::ScriptedGateway;

// True when some captured line equals line exactly.
bool contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::ranges::find(lines, line) != lines.end();
}

// An empty litellm_model gives "litellm_proxy/" plus the name, e.g. model("a") gets
// litellm_proxy/a. A priority left empty stays unset.
LLMModelConfig model(std::string name, std::string litellm_model = "", std::optional<std::int32_t> priority = {}) {
  LLMModelConfig m;
  m.model_name = std::move(name);
  m.litellm_params.model = litellm_model.empty() ? "litellm_proxy/" + m.model_name : std::move(litellm_model);
  m.model_info.priority = priority;
  return m;
}

// A provider with a fixed name that answers every call with an error.
class NamedProvider : public LLMProvider {
 public:
  // Only the name is read by these tests. Both calls fail with "unused", so any call that reaches
  // this provider ends in an error.
  explicit NamedProvider(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  asio::awaitable<std::expected<ChatResponse, ProviderError>> chat(ChatRequest, std::string) override {
    co_return std::unexpected(ProviderError{"unused", {}});
  }
  asio::awaitable<std::expected<ChatStream, ProviderError>> chat_stream(ChatRequest, std::string) override {
    co_return std::unexpected(ProviderError{"unused", {}});
  }

 private:
  std::string name_;
};

// The registry starts empty from a default LLMConfig and gets one NamedProvider per name. No
// environment variables or gateway are needed.
std::shared_ptr<RouterProvider> router_over(std::vector<LLMModelConfig> models, RouterConfig settings = {},
                                            std::vector<std::string> provider_names = {"litellm_proxy"}) {
  auto registry = LLMRegistry::empty(LLMConfig{});
  for (const auto& name : provider_names) registry->register_provider(name, std::make_shared<NamedProvider>(name));
  return RouterProvider::create(std::move(settings), registry, std::move(models));
}

// Returns the chosen name, or "error: " plus the message, so expectations can compare plain
// strings.
std::string select(RouterProvider& router, std::optional<std::string> requested = std::nullopt) {
  auto chosen = run_async(router.select_model(std::move(requested)));
  return chosen ? *chosen : "error: " + chosen.error().message;
}

// Higher priority sorts first. Equal priorities keep their input order (five before five-b), and
// an unset priority lands between 5 and -1.
TEST(RouterConstruction, SortsByPriorityAndBuildsChainsAndCaps) {
  auto router = router_over({model("five", "", 5), model("none"), model("ten", "", 10), model("minus", "", -1),
                             model("five-b", "", 5)});
  std::vector<std::string> order;
  for (const auto& m : router->models()) order.push_back(m.model_name);
  EXPECT_EQ(order, (std::vector<std::string>{"ten", "five", "five-b", "none", "minus"}));
  // No model names fallbacks: each falls back to the next lower one.
  using Chains = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(router->fallback_chains(),
            (Chains{{"ten", {"five"}}, {"five", {"five-b"}}, {"five-b", {"none"}}, {"none", {"minus"}}}));

  auto a = model("a");
  a.fallback_models = {"b", "a", "b", "ghost"};
  auto self = model("self");
  self.fallback_models = {"self", "ghost"};
  // a's list keeps the repeated b but drops a itself and the unknown ghost. self's list holds only
  // itself and ghost, so it gets no chain. b names nothing and gets no chain in this call.
  EXPECT_EQ(RouterProvider::build_fallback_chains({a, model("b"), self}), (Chains{{"a", {"b", "b"}}}));
  // A single model has no lower neighbour, so there are no chains.
  EXPECT_TRUE(RouterProvider::build_fallback_chains({model("single")}).empty());

  auto capped = model("c");
  capped.model_info.max_tokens = 9000;
  capped.model_info.max_output_tokens = 8000;
  auto smaller = model("c");
  smaller.litellm_params.max_tokens = 4000;
  smaller.model_info.max_output_tokens = 100000;
  // The two entries named c give one cap, 4000, the smallest of the limits either entry states.
  // free states none and gets no cap.
  EXPECT_EQ(RouterProvider::build_max_tokens_limits({capped, smaller, model("free")}),
            (std::map<std::string, std::uint32_t>{{"c", 4000}}));
  // Two entries with the same name still build a router, and the name gets a health record.
  auto twice = router_over({capped, smaller});
  EXPECT_TRUE(twice->health_of("c"));
}

TEST(RouterConstruction, ParsesStrategiesStrictly) {
  EXPECT_EQ(parse_routing_strategy("latency-based-routing"), RoutingStrategy::LatencyBasedRouting);
  EXPECT_EQ(parse_routing_strategy("cost-based-routing"), RoutingStrategy::CostBasedRouting);
  // Only the two exact lower-case names are recognised. Empty, upper-case and unknown names all
  // give SimpleShuffle.
  for (const char* other : {"simple-shuffle", "", "COST-BASED-ROUTING", "whatever"}) {
    EXPECT_EQ(parse_routing_strategy(other), RoutingStrategy::SimpleShuffle) << other;
  }
}

// With the base URL unset, the only provider cannot start, so building the registry fails. The
// router error wraps that cause, and four Error lines give the message, the error, the root cause
// and the provider names found in the config.
TEST(RouterConstruction, ReportsARegistryThatCannotBeBuilt) {
  vq_test::ScopedEnv env;
  env.unset("LITELLM_PROXY_API_BASE");
  auto config = LLMConfig::from_yaml(
      "providers:\n  gw:\n    provider_type: litellm_proxy\n    model_list:\n"
      "      - {model_name: a, litellm_params: {model: x}}\n");
  ASSERT_TRUE(config);
  LogCapture capture;
  auto router = run_async(RouterProvider::from_llm_config(RouterConfig{}, *config));
  ASSERT_FALSE(router);
  EXPECT_EQ(router.error().message, "Failed to create LLM registry for router");
  EXPECT_EQ(router.error().with_causes(),
            "Failed to create LLM registry for router: No providers could be initialized. Errors: "
            R"(["gw: LITELLM_PROXY_API_BASE not found in config or env"])");
  EXPECT_EQ(capture.messages(Level::Error),
            (std::vector<std::string>{
                "Failed to create LLM registry for router",
                R"(   Error: No providers could be initialized. Errors: ["gw: LITELLM_PROXY_API_BASE not found in config or env"])",
                R"(   Root cause: No providers could be initialized. Errors: ["gw: LITELLM_PROXY_API_BASE not found in config or env"])",
                R"(   Available providers in config: ["gw"])"}));
}

TEST(Registry, BuildsGatewayProvidersAndSkipsTheRest) {
  vq_test::ScopedEnv env;
  env.unset("LITELLM_PROXY_API_BASE").unset("LITELLM_PROXY_API_KEY");
  auto config = LLMConfig::from_yaml(R"(
providers:
  litellm_proxy:
    model_list:
      - {model_name: a, litellm_params: {model: x, api_base: "http://127.0.0.1:9"}}
  custom:
    provider_type: litellm_proxy
    model_list:
      - {model_name: b, litellm_params: {model: y, api_base: "http://127.0.0.1:9", api_key: k}}
  openai:
    model_list: []
  empty:
    provider_type: litellm_proxy
    model_list: []
  strange:
    provider_type: carrier-pigeon
    model_list: []
)");
  ASSERT_TRUE(config);
  LogCapture capture;
  auto registry = LLMRegistry::build(*config);
  ASSERT_TRUE(registry) << registry.error().message;
  // Both gateway entries are built. The explicit provider_type lets "custom" use the gateway type
  // under another name, and the list comes out in name order rather than config order.
  EXPECT_EQ((*registry)->list_providers(), (std::vector<std::string>{"custom", "litellm_proxy"}));
  // The registry key is "custom", but the provider object reports its type name.
  EXPECT_EQ((*registry)->get("custom")->name(), "litellm_proxy");
  auto warnings = capture.messages(Level::Warn);
  EXPECT_TRUE(contains(warnings, "Skipping provider 'openai': OpenAI provider not available (feature 'llm-openai' not enabled)"));
  EXPECT_TRUE(contains(warnings, "Skipping provider 'empty': litellm_proxy provider has no models configured"));
  EXPECT_TRUE(contains(warnings, "Skipping provider 'strange': Unknown provider type: carrier-pigeon"));

  // When every provider is skipped, building fails and lists each skip as "name: reason". With no
  // providers at all, the list is empty.
  auto none = LLMConfig::from_yaml("providers:\n  openai:\n    model_list: []\n");
  auto failed = LLMRegistry::build(*none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            R"x(No providers could be initialized. Errors: ["openai: OpenAI provider not available (feature 'llm-openai' not enabled)"])x");
  EXPECT_EQ(LLMRegistry::build(*LLMConfig::from_yaml("providers: {}")).error().message,
            "No providers could be initialized. Errors: []");
}

// provider holds the expected provider object's name, or the expected error text. actual_id is the
// identifier that will be sent. An identifier with a slash splits at the first slash ("a/b/c"
// gives provider a and id "b/c"). Without a slash the provider follows from the identifier's text,
// and case matters (m2 and m3). Entries with api_key and api_base go to the gateway even when
// their prefix, like "vendor", is not registered. Without credentials they take the registry path
// (Kimi-Y) or fail (m6, m7).
TEST(RouteResolution, FindsProviderAndIdentifier) {
  struct Case {
    std::string name;
    std::string litellm_model;
    std::optional<std::string> custom;
    bool with_credentials;
    std::string provider;  // name of the provider object, or the error
    std::string actual_id;
  };
  const std::vector<Case> cases = {
      {"m1", "a/b/c", std::nullopt, false, "a", "b/c"},
      {"m2", "gpt-x", std::nullopt, false, "openai", "gpt-x"},
      {"m3", "GPT-x", std::nullopt, false, "bedrock", "GPT-x"},
      {"m4", "my-claude", std::nullopt, false, "anthropic", "my-claude"},
      {"Kimi-X", "vendor/x", std::nullopt, true, "litellm_proxy", "x"},
      {"Kimi-Y", "a/x", std::nullopt, false, "a", "x"},  // family without key: the registry path
      {"m5", "vendor/y", "litellm_proxy", true, "litellm_proxy", "y"},
      {"m6", "vendor/y", "litellm_proxy", false,
       "error: litellm_proxy model 'm6' requires api_key and api_base in litellm_params", ""},
      {"m7", "zz/q", std::nullopt, false, "error: Provider 'zz' not found", ""},
  };
  auto router = router_over({}, {}, {"a", "openai", "bedrock", "anthropic"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = model(c.name, c.litellm_model);
    entry.litellm_params.custom_llm_provider = c.custom;
    if (c.with_credentials) {
      entry.litellm_params.api_key = "k";
      entry.litellm_params.api_base = "http://127.0.0.1:9";
    }
    // resolve_provider returns the pair of provider object and identifier to send.
    auto resolved = router->resolve_provider(entry, c.name);
    if (c.provider.starts_with("error: ")) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ("error: " + resolved.error().message, c.provider);
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->first->name(), c.provider);
    EXPECT_EQ(resolved->second, c.actual_id);
  }
  LogCapture capture;
  auto both = model("qwen-deepseek", "vendor/x");
  both.litellm_params.api_key = "k";
  both.litellm_params.api_base = "http://127.0.0.1:9";
  // A route through the gateway with credentials is logged at Info with the actual identifier and
  // api_base.
  ASSERT_TRUE(router->resolve_provider(both, "qwen-deepseek"));
  EXPECT_EQ(capture.messages(Level::Info),
            (std::vector<std::string>{"Route: model 'qwen-deepseek' -> proxy provider [deepseek-compatible] "
                                      "(actual_model_id: x, api_base: http://127.0.0.1:9)"}));
}

TEST(RequestShaping, AddsModelParametersAndCapsOutputTokens) {
  auto entry = model("m");
  entry.litellm_params.reasoning_effort = "high";
  entry.litellm_params.extra_params["temperature"] = 0.2;
  entry.litellm_params.extra_params["top_p"] = 0.9;
  ChatRequest request;
  request.extra_params["reasoning_effort"] = "low";
  request.extra_params["temperature"] = 0.5;
  // The request's own extra params win over the model's: low and 0.5 replace high and 0.2.
  // Model-only keys such as top_p 0.9 are added.
  auto shaped = RouterProvider::apply_model_params(request, entry);
  EXPECT_EQ(vq_infra::json::to_string(vq_infra::json::Json(shaped.extra_params)),
            R"({"reasoning_effort":"low","temperature":0.5,"top_p":0.9})");
  // With an empty request, the model's reasoning_effort is used as it stands.
  EXPECT_EQ(RouterProvider::apply_model_params({}, entry).extra_params.at("reasoning_effort"), "high");

  auto limited = model("limited");
  limited.litellm_params.max_tokens = 32000;
  auto router = router_over({limited});
  struct Case {
    std::string model;
    std::optional<std::uint32_t> requested;
    std::optional<std::uint32_t> sent;
    std::size_t warnings;
  };
  // A request above the 32000 cap is lowered, with one warning. A smaller request is left as it
  // is, and an unset one receives the cap. "auto" and the unknown "other" have no cap and are
  // never changed.
  const std::vector<Case> cases = {{"limited", 64000, 32000, 1}, {"limited", 16000, 16000, 0},
                                   {"limited", std::nullopt, 32000, 0}, {"auto", std::nullopt, std::nullopt, 0},
                                   {"other", 64000, 64000, 0}};
  for (const auto& c : cases) {
    LogCapture capture;
    ChatRequest shaped_request;
    shaped_request.max_tokens = c.requested;
    router->apply_max_tokens_limit(c.model, shaped_request);
    EXPECT_EQ(shaped_request.max_tokens, c.sent) << c.model;
    EXPECT_EQ(capture.messages(Level::Warn).size(), c.warnings) << c.model;
  }
}

TEST(ModelSelection, HonoursRequestsAndStrategies) {
  auto cheap = model("cheap");
  cheap.model_info.cost_per_token = 0.000002;
  auto pricey = model("pricey", "", 1);
  pricey.model_info.cost_per_token = 0.00001;
  auto unknown = model("unknown", "", 2);
  // Cost-based routing picks the lowest known cost_per_token, even over higher priorities. The
  // model with no cost is not chosen in either set.
  EXPECT_EQ(select(*router_over({cheap, unknown}, RouterConfig{.routing_strategy = "cost-based-routing"})), "cheap");
  EXPECT_EQ(select(*router_over({cheap, pricey, unknown}, RouterConfig{.routing_strategy = "cost-based-routing"})), "cheap");

  auto latency = router_over({model("slow", "", 2), model("fast", "", 1)}, RouterConfig{.routing_strategy = "latency-based-routing"});
  // After successes at 500 and 50 milliseconds, the lower average latency wins even though fast
  // has the lower priority.
  EXPECT_EQ(select(*latency), "slow");  // no data yet: the highest priority
  run_async(latency->record_success("slow", 500));
  run_async(latency->record_success("fast", 50));
  EXPECT_EQ(select(*latency, "auto"), "fast");

  auto zero_a = model("za");
  zero_a.litellm_params.weight = 0;
  auto zero_b = model("zb");
  zero_b.litellm_params.weight = 0;
  // With every weight zero, selection still returns a model, here the first one.
  EXPECT_EQ(select(*router_over({zero_a, zero_b})), "za");
  auto heavy = model("heavy");
  heavy.litellm_params.weight = 3;
  auto light = model("light");
  light.litellm_params.weight = 1;
  auto shuffle = router_over({heavy, light, zero_a});
  int heavy_count = 0;
  // Weights 3 and 1 with a zero third give heavy an expected 300 of 400 picks. The 240 to 360 band
  // leaves room for randomness.
  for (int i = 0; i < 400; ++i) heavy_count += select(*shuffle) == "heavy";
  EXPECT_GT(heavy_count, 240);
  EXPECT_LT(heavy_count, 360);

  // A requested configured model is served even when unhealthy; "Auto" is a name.
  auto router = router_over({model("a", "", 2), model("b", "", 1)},
                            RouterConfig{.routing_strategy = "latency-based-routing", .allowed_fails = 1});
  run_async(router->record_failure("a"));
  EXPECT_FALSE(router->health_of("a")->healthy);
  EXPECT_EQ(select(*router, "a"), "a");
  EXPECT_EQ(select(*router), "b");
  run_async(router->record_failure("b"));
  LogCapture capture;
  EXPECT_EQ(select(*router), "a");
  EXPECT_TRUE(contains(capture.messages(Level::Warn), "All models unhealthy, resetting health status"));
  EXPECT_EQ(router->health_of("b"), (ModelHealth{std::nullopt, 0, true}));

  // An empty model list answers an error instead of selecting for ever.
  EXPECT_EQ(select(*router_over({})), "error: No models configured in router");
}

// An unknown name copies the entry that has litellm_proxy as its custom provider along with an
// api_base. The copy's identifier becomes the requested name, its max_input_tokens is set to
// 200000 (a default LLMConfig gives 160000 for the same name), and it gets no health record. A
// second request finds the entry and logs nothing.
TEST(ModelSelection, AddsBoundedDynamicDeploymentsFromTheProxyTemplate) {
  auto templ = model("gateway-model");
  templ.litellm_params.custom_llm_provider = "litellm_proxy";
  templ.litellm_params.api_key = "k";
  templ.litellm_params.api_base = "http://127.0.0.1:9";
  auto router = router_over({model("plain", "", 5), templ});
  {
    LogCapture capture;
    EXPECT_EQ(select(*router, "Auto"), "Auto");
    EXPECT_TRUE(contains(capture.messages(Level::Info), "Model 'Auto' not in router, adding dynamic deployment"));
  }
  auto entry = router->find_model_entry("Auto");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->litellm_params.model, "Auto");
  EXPECT_EQ(entry->litellm_params.api_base, "http://127.0.0.1:9");
  EXPECT_EQ(entry->model_info.max_input_tokens, 200000u);
  EXPECT_FALSE(router->health_of("Auto"));
  EXPECT_EQ(LLMConfig{}.get_max_input_tokens("Auto"), 160000u);
  {
    LogCapture capture;
    EXPECT_EQ(select(*router, "Auto"), "Auto");
    EXPECT_TRUE(capture.messages(Level::Info).empty());
  }
  // At most kMaxDynamicDeployments entries are kept. After ten names too many, the oldest, dyn-0,
  // is gone and the newest is kept.
  for (std::size_t i = 0; i < kMaxDynamicDeployments + 10; ++i) select(*router, "dyn-" + std::to_string(i));
  EXPECT_EQ(router->dynamic_deployment_count(), kMaxDynamicDeployments);
  EXPECT_FALSE(router->find_model_entry("dyn-0"));
  EXPECT_TRUE(router->find_model_entry("dyn-" + std::to_string(kMaxDynamicDeployments + 9)));

  auto no_base = templ;
  no_base.litellm_params.api_base.reset();
  auto second = templ;
  second.model_name = "second";
  // Neither entry serves as a template here, so the unknown name falls back to the strategy, which
  // picks gateway-model, after two warnings in that order.
  auto untemplated = router_over({no_base, second}, RouterConfig{.routing_strategy = "latency-based-routing"});
  LogCapture capture;
  EXPECT_EQ(select(*untemplated, "missing"), "gateway-model");
  EXPECT_EQ(capture.messages(Level::Warn),
            (std::vector<std::string>{"Cannot create dynamic deployment for 'missing': no litellm_proxy template available",
                                      "Requested model 'missing' not found, falling back to strategy"}));
}

TEST(ModelHealthRecords, FollowFailuresAndSuccesses) {
  auto router = router_over({model("m")});
  run_async(router->record_success("m", 200));
  EXPECT_EQ(router->health_of("m")->avg_latency_ms, 200.0);
  run_async(router->record_success("m", 100));
  // 170 fits a weighting of 0.7 on the old average and 0.3 on the new sample (0.7*200+0.3*100).
  // The later success at 170 leaves the average unchanged.
  EXPECT_DOUBLE_EQ(*router->health_of("m")->avg_latency_ms, 170.0);
  LogCapture capture;
  // The third and fourth failures each log a warning, and a success resets both the count and the
  // health flag.
  for (int i = 0; i < 4; ++i) run_async(router->record_failure("m"));
  EXPECT_EQ(router->health_of("m"), (ModelHealth{170.0, 4, false}));
  EXPECT_EQ(capture.messages(Level::Warn), (std::vector<std::string>{"Model 'm' marked unhealthy after 3 failures",
                                                                     "Model 'm' marked unhealthy after 4 failures"}));
  run_async(router->record_success("m", 170));
  EXPECT_EQ(router->health_of("m"), (ModelHealth{170.0, 0, true}));
  // A name that is not configured gets no health record from a failure.
  run_async(router->record_failure("not-configured"));
  EXPECT_FALSE(router->health_of("not-configured"));

  // With allowed_fails 0, a single failure is enough to mark the model unhealthy.
  auto strict = router_over({model("m")}, RouterConfig{.allowed_fails = 0});
  run_async(strict->record_failure("m"));
  EXPECT_FALSE(strict->health_of("m")->healthy);
}

TEST(RouterProviderFacts, NameCapabilitiesAndHealthCheck) {
  auto router = router_over({model("a"), model("b")});
  EXPECT_EQ(router->name(), "router");
  auto caps = router->capabilities();
  EXPECT_TRUE(caps.streaming && caps.tool_calling && caps.multimodal && caps.json_mode);
  LogCapture capture;
  EXPECT_TRUE(run_async(router->health_check()));
  // Only litellm_proxy is registered, so the health check reports one provider and the two
  // configured models.
  EXPECT_EQ(capture.messages(Level::Info), (std::vector<std::string>{"Router health check: 1 providers, 2 models"}));
  EXPECT_TRUE(run_async(router->idle_hook()));
}

}  // namespace
}  // namespace vq_core::llm::providers::router
