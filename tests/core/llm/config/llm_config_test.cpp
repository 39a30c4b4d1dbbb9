/*
 * Tests the LLM configuration layer. LLMConfig::from_yaml reads the models file, which covers
 * required keys, null and empty values, repeated keys, environment references and extra model
 * parameters. Other tests cover the token-limit map and input budgets, the claude_engine model
 * lookups, and the provider settings readers with their defaults, skipped entries and refusals.
 * Errors from from_yaml share one top message and keep the detail in the cause chain, which
 * parse_error returns so that cases can search it for a key phrase.
 */
#include "core/llm/config/llm_config.h"

#include "core/config/yaml.h"
#include "core/llm/config/router_settings.h"
#include "infra/log/capture.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vq_core::llm::config {
namespace {

// An empty result means the YAML read; on failure the fixed top message is also checked.
std::string parse_error(std::string_view yaml) {
  auto config = LLMConfig::from_yaml(yaml);
  if (config) return "";
  EXPECT_EQ(config.error().message, "Failed to parse LLM config YAML");
  return config.error().with_causes();
}

TEST(ModelConfigFile, RefusesBrokenRecordsNamingTheKey) {
  struct Case {
    const char* yaml;
    const char* error_part;  // empty: reads
  };
  // Several limits show here. A value of 2^32 overflows the u32 max_input_tokens, a quoted number
  // is refused rather than converted, and a negative priority is accepted. Giving both access_key
  // and aws_access_key_id counts as a duplicate, so they are two names for one field. Empty input
  // fails with EOF, and a second document is refused.
  const std::vector<Case> cases = {
      {"providers: {}\n", ""},
      {"other: 1\n", "missing field `providers`"},
      {"providers:\n  p: {}\n", "missing field `model_list`"},
      {"providers:\n  p:\n    model_list:\n      - litellm_params: {model: x}\n", "missing field `model_name`"},
      {"providers:\n  p:\n    model_list:\n      - model_name: a\n", "missing field `litellm_params`"},
      {"providers:\n  p:\n    model_list:\n      - {model_name: a, litellm_params: {api_key: k}}\n", "missing field `model`"},
      {"providers:\n  p:\n    model_list:\n      - {model_name: a, litellm_params: }\n", "missing field `model`"},
      {"providers: {}\nclaude_engine: {}\n", "missing field `model_list`"},
      {"providers: {}\nclaude_engine:\n  model_list:\n    - model_name: a\n", "missing field `model_id`"},
      {"providers:\n  p:\n    auth: {access_key: a, aws_access_key_id: b}\n    model_list: []\n", "duplicate field `access_key`"},
      {"providers:\n  p:\n    model_list:\n      - {model_name: a, litellm_params: {model: x}, model_info: {max_input_tokens: 4294967296}}\n", "u32"},
      {"providers:\n  p:\n    model_list:\n      - {model_name: a, litellm_params: {model: x}, model_info: {max_input_tokens: \"8000\"}}\n", "invalid type"},
      {"providers:\n  p:\n    model_list:\n      - {model_name: a, litellm_params: {model: x}, model_info: {priority: -1}}\n", ""},
      {"providers:\n  p:\n    model_list:\n", ""},
      // A null written out is refused wherever a record, list or map has no
      // "none" to stand for; an empty value reads as an empty one.
      {"providers: ~\n", "invalid type: unit value, expected a map"},
      {"providers:\n  p:\n    model_list: ~\n", "invalid type: unit value, expected a sequence"},
      {"providers:\n  p:\n    model_list:\n      - {model_name: a, litellm_params: {model: x}, model_info: ~}\n",
       "invalid type: unit value, expected struct LLMModelInfo"},
      {"providers:\n  p:\n    model_list:\n      - {model_name: a, litellm_params: {model: x}, fallback_models: null}\n",
       "invalid type: unit value, expected a sequence"},
      {"providers:\n  p:\n    model_list:\n      - {model_name: a, litellm_params: {model: x}, model_info: {is_proxy: ~}}\n",
       "invalid type: unit value, expected a boolean"},
      {"providers:\n  p:\n    model_list:\n      - {model_name: a, litellm_params: ~}\n", "unit value"},
      {"providers: {}\nclaude_engine:\n  model_list:\n    - {model_name: a, model_id: b, env: ~}\n", "unit value"},
      {"providers: {}\nclaude_engine:\n  model_list:\n    - {model_name: a, model_id: b, env: }\n", ""},
      {"providers: {}\nclaude_engine: ~\n", ""},
      {"providers:\n  p:\n    model_list:\n      - model_name: a\n        model_info:\n        null: 1\n        litellm_params: {model: x}\n", ""},
      // A record's own key given twice is refused.
      {"providers:\n  p:\n    model_list:\n      - {model_name: a, model_name: b, litellm_params: {model: x}}\n",
       "duplicate field `model_name`"},
      {"providers:\n  p:\n    model_list:\n      - {model_name: a, litellm_params: {model: x, model: y}}\n",
       "duplicate field `model`"},
      {"providers: {}\nproviders: {}\n", "duplicate field `providers`"},
      {"", "EOF"},
      {"providers: {}\n---\nproviders: {}\n", "more than one document"},
  };
  // The trace labels each failure with its YAML.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::string error = parse_error(c.yaml);
    if (std::string_view(c.error_part).empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
}

TEST(ModelConfigFile, ReadsModelsWithTheirExtraParameters) {
  // Here "auth: ~" and an empty api_key read as absent, and an empty model_info gives its
  // defaults. Temperature and extra_body go to the extra parameters, while reasoning_effort has
  // its own field. The alternate model id key under claude_engine fills model_id and sets the
  // provider.
  auto config = LLMConfig::from_yaml(R"(
providers:
  gateway:
    provider_type: litellm_proxy
    auth: ~
    model_list:
      - model_name: fast
        litellm_params:
          model: openai/gpt-4o
          api_key:
          temperature: 0.2
          extra_body: {a: 1}
          reasoning_effort: high
        model_info:
        fallback_models: [slow]
claude_engine:
  model_list:
    - model_name: sonnet
      bedrock_model_id: us.anthropic.claude-x
)");
  ASSERT_TRUE(config) << config.error().with_causes();
  const auto& provider = config->providers.at("gateway");
  EXPECT_EQ(provider.provider_type, "litellm_proxy");
  EXPECT_FALSE(provider.auth);
  const auto& model = provider.model_list.at(0);
  EXPECT_FALSE(model.litellm_params.api_key);
  EXPECT_EQ(model.litellm_params.reasoning_effort, "high");
  // The extra parameters come out in key order, not in the order of the file.
  EXPECT_EQ(vq_infra::json::to_string(vq_infra::json::Json(model.litellm_params.extra_params)),
            R"({"extra_body":{"a":1},"temperature":0.2})");
  EXPECT_FALSE(model.model_info.supports_streaming);
  EXPECT_EQ(model.fallback_models, std::vector<std::string>{"slow"});
  const auto& claude = config->claude_engine->model_list.at(0);
  EXPECT_EQ(claude.model_id, "us.anthropic.claude-x");
  EXPECT_EQ(claude.provider, "bedrock");
  EXPECT_TRUE(claude.env.empty());
  // A model that is not listed gets an empty fallback list, not an error.
  EXPECT_EQ(config->fallback_models_for("fast"), std::vector<std::string>{"slow"});
  EXPECT_TRUE(config->fallback_models_for("nobody").empty());
}

TEST(ModelConfigFile, MapsAndExtraParametersKeepTheLastOfARepeatedKey) {
  // Unlike record fields, which refuse a repeated key, map keys and extra parameters keep the last
  // value given.
  auto config = LLMConfig::from_yaml(R"(
providers:
  p:
    model_list: [{model_name: first, litellm_params: {model: x}}]
  p:
    model_list:
      - model_name: second
        litellm_params: {model: x, temperature: 0.1, temperature: 0.7, extra_body: {a: 1, a: 2}}
claude_engine:
  model_list:
    - {model_name: c, model_id: d, env: {K: one, K: two}}
)");
  ASSERT_TRUE(config) << config.error().with_causes();
  ASSERT_EQ(config->providers.size(), 1u);
  const auto& model = config->providers.at("p").model_list.at(0);
  EXPECT_EQ(model.model_name, "second");
  EXPECT_EQ(vq_infra::json::to_string(vq_infra::json::Json(model.litellm_params.extra_params)),
            R"({"extra_body":{"a":2},"temperature":0.7})");
  EXPECT_EQ(config->claude_engine->model_list.at(0).env.at("K"), "two");
}

TEST(ModelConfigFile, SubstitutesEnvironmentReferences) {
  vq_test::ScopedEnv env;
  // VQ_TEST_LOOP's value contains a reference to itself.
  env.set("VQ_TEST_KEY", "secret").unset("VQ_TEST_UNSET").set("VQ_TEST_LOOP", R"(${VQ_TEST_LOOP:"x"})");
  struct Case {
    const char* text;
    const char* expected;
  };
  // Only the ${NAME:"default"} form is replaced, at every occurrence; a bare ${NAME} or an
  // unquoted default stays as written, and an unset variable takes its default, which may be
  // empty.
  const std::vector<Case> cases = {
      {R"(a: ${VQ_TEST_KEY:"d"} ${VQ_TEST_KEY:"d"} ${VQ_TEST_KEY:"d"})", "a: secret secret secret"},
      {R"(a: ${VQ_TEST_UNSET:"fallback value"})", "a: fallback value"},
      {R"(a: ${VQ_TEST_UNSET:""})", "a: "},
      {R"(a: ${VQ_TEST_KEY} ${VQ_TEST_KEY:plain})", R"(a: ${VQ_TEST_KEY} ${VQ_TEST_KEY:plain})"},
      // A value that brings back its own reference ends instead of looping.
      {R"(a: ${VQ_TEST_LOOP:"x"})", R"(a: ${VQ_TEST_LOOP:"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute_env_references(c.text), c.expected);

  // An unset variable with an empty default leaves api_key empty, which reads as absent.
  auto config = LLMConfig::from_yaml(
      "providers:\n  p:\n    model_list:\n      - model_name: a\n        litellm_params:\n          model: x\n"
      "          api_key: ${VQ_TEST_UNSET:\"\"}\n");
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->providers.at("p").model_list.at(0).litellm_params.api_key);
}

TEST(ModelTokenLimits, BuildsTheMapAndBudgets) {
  auto config = LLMConfig::from_yaml(R"(
providers:
  p:
    model_list:
      - model_name: big
        litellm_params: {model: openai/gpt-4o}
        model_info: {max_input_tokens: 200000}
      - model_name: tiny
        litellm_params: {model: tiny-model}
        model_info: {max_input_tokens: 1}
      - model_name: none
        litellm_params: {model: other}
)");
  ASSERT_TRUE(config);
  // Each limit is stored under the model name, the full model id and the part after the "/"; a
  // model without max_input_tokens gets no entry.
  EXPECT_EQ(config->model_max_tokens,
            (std::map<std::string, std::uint32_t>{{"big", 200000}, {"openai/gpt-4o", 200000}, {"gpt-4o", 200000},
                                                  {"tiny", 1}, {"tiny-model", 1}}));
  // The budget is 80% of the limit, cut to a whole number: 200000 gives 160000, and 1 gives 0; an
  // unknown name gets 96000.
  EXPECT_EQ(config->get_max_input_tokens("big"), 160000u);
  EXPECT_EQ(config->get_max_input_tokens("tiny"), 0u);
  EXPECT_EQ(config->get_max_input_tokens("llm-config-test-unknown"), 96000u);
  // An ensure call does not change a name that already has a limit; after an ensure call, a new
  // name gets a budget of 160000 instead of the 96000 of an unknown name.
  config->ensure_model_max_tokens("big");
  EXPECT_EQ(config->get_max_input_tokens("big"), 160000u);
  config->ensure_model_max_tokens("llm-config-test-ensured");
  EXPECT_EQ(config->get_max_input_tokens("llm-config-test-ensured"), 160000u);
  // The dynamic limit 1000 gives 800 and wins over the configured limit of 1.
  set_dynamic_max_input_tokens("tiny", 1000);
  EXPECT_EQ(config->get_max_input_tokens("tiny"), 800u);  // the dynamic entry wins
}

TEST(ClaudeEngineLookups, ResolveIdsAndEnvironments) {
  auto config = LLMConfig::from_yaml(R"(
providers: {}
claude_engine:
  model_list:
    - {model_name: claude-sonnet, model_id: sonnet-id}
    - model_name: third
      model_id: third-id
      provider: third_party
      env: {ENABLE_TOOL_SEARCH: "false", EXTRA: "1"}
    - {model_name: other, model_id: other-id, provider: vertex}
)");
  ASSERT_TRUE(config) << config.error().with_causes();
  // Names match without regard to case, strings shaped like full model ids or ARNs pass through
  // unchanged, and unknown or empty names give nullopt.
  EXPECT_EQ(config->resolve_claude_model_id("Claude-Sonnet"), "sonnet-id");
  EXPECT_EQ(config->resolve_claude_model_id("us.anthropic.claude-x"), "us.anthropic.claude-x");
  EXPECT_EQ(config->resolve_claude_model_id("ARN:aws:thing"), "ARN:aws:thing");
  EXPECT_EQ(config->resolve_claude_model_id("gpt-4"), std::nullopt);
  EXPECT_EQ(config->resolve_claude_model_id(std::string()), std::nullopt);
  // The env lookup is case sensitive, so the mixed-case name that resolved above finds nothing
  // here.
  EXPECT_TRUE(config->claude_env_for_model("Claude-Sonnet").empty());
  using Env = std::map<std::string, std::string>;
  // The default provider adds two variables set to "1", while any other provider gets the first
  // variable set to "" plus its own env entries.
  EXPECT_EQ(config->claude_env_for_model("claude-sonnet"),
            (Env{{"CLAUDE_CODE_USE_BEDROCK", "1"}, {"CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS", "1"}}));
  EXPECT_EQ(config->claude_env_for_model("third"),
            (Env{{"CLAUDE_CODE_USE_BEDROCK", ""}, {"ENABLE_TOOL_SEARCH", "false"}, {"EXTRA", "1"}}));
  EXPECT_EQ(config->claude_env_for_model("other"), (Env{{"CLAUDE_CODE_USE_BEDROCK", ""}}));
}

// Parses the YAML and reads the provider map; errors are plain strings.
std::expected<std::map<std::string, ProviderConfig>, std::string> settings(std::string_view yaml) {
  auto value = vq_core::config::parse_yaml(yaml);
  EXPECT_TRUE(value) << value.error();
  return read_provider_settings(*value);
}

TEST(RouterSettings, ReadsBothFormsWithDefaults) {
  // The router form is recognized by system.router_config, and its provider_type is ignored. An
  // empty router_config equals the defaults, including the default config_path, and the is_default
  // entry becomes the default provider.
  auto providers = settings(R"(
router:
  enabled: true
  is_default: true
  provider_type: ignored
  system:
    router_config: {}
direct:
  enabled: true
  provider_type: litellm_proxy
  auth: {aws_access_key_id: x}
  model:
    name: m
    parameters: {temperature: 0.2}
    capabilities: {streaming: true}
)");
  ASSERT_TRUE(providers) << providers.error();
  const auto& router = std::get<RouterProviderSettings>(providers->at("router").settings);
  EXPECT_EQ(router.system.router_config, RouterConfig{});
  EXPECT_EQ(router.system.router_config.config_path, "agent_ai/llm_handlers/default_models.yaml");
  const auto& direct = std::get<DirectProviderSettings>(providers->at("direct").settings);
  EXPECT_EQ(direct.provider_type, "litellm_proxy");
  EXPECT_EQ(direct.auth, AuthConfig{});
  EXPECT_EQ(vq_infra::json::to_string(*direct.model->parameters), R"({"temperature":0.2})");
  EXPECT_EQ(direct.model->capabilities, (ModelCapabilities{.streaming = true}));
  EXPECT_EQ(default_provider(*providers), "router");
}

// Such entries once stopped the server at start-up.
TEST(RouterSettings, LeavesOutEntriesWithoutABooleanEnabledAndReadsOtherCapabilitiesAsFalse) {
  vq_infra::log::LogCapture capture;
  // Entries whose enabled is missing, null or a string are left out with a warning each instead of
  // stopping the read. Only a boolean true sets a capability, so only multimodal is set.
  auto providers = settings(R"(
missing: {is_default: true}
nulled: {enabled: ~, is_default: true}
worded: {enabled: "yes", is_default: true}
direct:
  enabled: true
  model:
    name: m
    capabilities: {streaming: "true", tool_calling: 1, multimodal: true, json_mode: ~}
)");
  ASSERT_TRUE(providers) << providers.error();
  ASSERT_EQ(providers->size(), 1u);
  const auto& direct = std::get<DirectProviderSettings>(providers->at("direct").settings);
  EXPECT_EQ(direct.model->capabilities, (ModelCapabilities{.multimodal = true}));
  // The only remaining entry becomes the default although it has no is_default.
  EXPECT_EQ(default_provider(*providers), "direct");
  const auto warnings = capture.messages(vq_infra::log::Level::Warn);
  EXPECT_EQ(warnings.size(), 5u);
  for (const char* left_out : {"'missing'", "'nulled'", "'worded'"})
    EXPECT_EQ(std::ranges::count_if(warnings, [&](const std::string& w) { return w.find(left_out) != std::string::npos; }), 1)
        << left_out;
}

TEST(RouterSettings, RefusesBadValues) {
  struct Case {
    const char* yaml;
    const char* error_part;
  };
  // A negative allowed_fails makes the router form fail, so the entry is read in the direct form;
  // adding "timeout: x" makes neither form fit.
  const std::vector<Case> cases = {
      {"a: {enabled: true, system: {router_config: {allowed_fails: -1}}}", ""},  // falls to the direct form
      {"a: {enabled: true, system: {router_config: {allowed_fails: -1}, timeout: x}}",
       "data did not match any variant of untagged enum ProviderType"},
  };
  for (const auto& c : cases) {
    auto providers = settings(c.yaml);
    if (std::string_view(c.error_part).empty()) {
      EXPECT_TRUE(providers) << c.yaml;
    } else {
      ASSERT_FALSE(providers) << c.yaml;
      EXPECT_NE(providers.error().find(c.error_part), std::string::npos) << providers.error();
    }
  }
  struct RouterCase {
    const char* yaml;
    const char* error_part;
  };
  // Negative, overflowing, fractional and null numbers are refused, as are a quoted boolean and a
  // null boolean, while an empty value reads.
  const std::vector<RouterCase> router_cases = {
      {"{allowed_fails: -1}", "invalid value"}, {"{allowed_fails: 4294967296}", "u32"},
      {"{allowed_fails: 2.5}", "invalid type"}, {"{enable_fallbacks: \"true\"}", "invalid type"},
      {"{allowed_fails: 0}", ""},
      {"{verbose: true, verbose: false}", "duplicate field `verbose`"},
      {"{num_retries: ~}", "invalid type: unit value, expected u32"},
      {"{enable_fallbacks: null}", "invalid type: unit value, expected a boolean"},
      {"{num_retries: }", ""},
  };
  for (const auto& c : router_cases) {
    // Parsing with RepeatedKeys::Keep keeps the repeated verbose key in the value, so
    // read_router_config sees it and refuses it.
    auto value = vq_core::config::parse_yaml(c.yaml, vq_core::config::RepeatedKeys::Keep);
    auto config = read_router_config(*value);
    if (std::string_view(c.error_part).empty()) {
      EXPECT_TRUE(config) << c.yaml;
    } else {
      ASSERT_FALSE(config) << c.yaml;
      EXPECT_NE(config.error().find(c.error_part), std::string::npos) << config.error();
    }
  }
  // With every entry disabled there is no default provider.
  auto none = settings("a: {enabled: false}\nb: {enabled: false}");
  ASSERT_TRUE(none);
  EXPECT_EQ(default_provider(*none), std::nullopt);
}

}  // namespace
}  // namespace vq_core::llm::config
