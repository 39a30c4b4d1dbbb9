/*
 * Tests build_llm_registry, which turns a providers configuration section into a registry of LLM
 * providers, against a scripted gateway. The fixture points HOME at a temporary directory, clears
 * the variables that choose other config files, and points the gateway base URL and key variables
 * at the scripted server. Three cases are checked: the router road streaming a reply through the
 * gateway, the configuration-file road with its error texts, and a router registry that cannot be
 * built.
 */
#include "core/llm/assembly.h"

#include "core/config/encryption.h"
#include "core/config/yaml.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace vq_core::llm {
namespace {

namespace asio = boost::asio;
using vq_test::run_async;

// The result is wrapped in an optional because the builder takes an optional section, where
// nullopt stands for no section at all.
std::optional<vq_core::config::Value> section(std::string_view yaml) {
  auto value = vq_core::config::parse_yaml(yaml);
  EXPECT_TRUE(value) << value.error();
  return *value;
}

class LlmAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from the temporary home with no config-file overrides, so it picks its own
    // config source and nothing home-relative reaches the real user's files.
    env_.set("HOME", home_.path().string())
        .unset("USERPROFILE")
        .unset("DEFAULT_MODELS_FILE")
        .unset("LLM_CONFIG_PATH")
        .set("LITELLM_PROXY_API_BASE", gateway_.base_url())
        .set("LITELLM_PROXY_API_KEY", "sk-gw");
  }
  vq_test::ScopedEnv env_;
  vq_test::TempDir home_;
  vq_test::ScriptedGateway gateway_;
};

TEST_F(LlmAssembly, RouterRoadServesTheDefaultModelsThroughTheGateway) {
  // Only "router" is registered even though the direct entry is enabled; the entry without a
  // boolean enabled is skipped instead of failing, and the streaming capability "yes" is not a
  // boolean.
  auto registry = run_async(build_llm_registry(section(R"(
direct: {enabled: true, provider_type: litellm_proxy}
draft: {is_default: true}  # without `enabled`: left out, the server still starts
litellm-router:
  enabled: true
  is_default: true
  model: {name: r, capabilities: {streaming: "yes"}}
  system:
    router_config: {routing_strategy: latency-based-routing}
)")));
  ASSERT_TRUE(registry) << registry.error();
  EXPECT_EQ((*registry)->list_providers(), std::vector<std::string>{"router"});
  EXPECT_FALSE((*registry)->model_max_tokens().empty());

  // The scripted reply is one stream holding a content delta and a usage chunk; the loop below
  // joins only the content chunks.
  gateway_.enqueue(vq_test::GatewayReply::sse({vq_test::content_delta("hi there"), vq_test::usage_chunk(5, 2)}));
  std::vector<ChatMessage> messages = {{.role = "user", .content = MessageContent{"hello"}}};
  ChatRequest request;
  request.messages = messages;
  auto text = run_async([&]() -> asio::awaitable<std::string> {
    auto stream = co_await (*registry)->get("router")->chat_stream(request, "auto");
    if (!stream) co_return "error: " + stream.error().message;
    std::string all;
    // Items that are not content chunks, such as usage, are skipped.
    while (auto item = co_await stream->next()) {
      if (auto* chunk = std::get_if<ChatStreamChunk>(&*item)) all += chunk->content;
    }
    co_return all;
  }());
  EXPECT_EQ(text, "hi there");
  // The first request the gateway received carries the configured gateway key as a bearer token.
  auto sent = gateway_.requests().at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-gw");
}

TEST_F(LlmAssembly, ConfigurationRoadAndItsFailures) {
  auto path = home_.write("models.yaml",
                          "providers:\n  litellm_proxy:\n    model_list:\n"
                          "      - {model_name: a, litellm_params: {model: x}}\n");
  // The file named by LLM_CONFIG_PATH decides the provider; the registry lists the provider key
  // from that file.
  env_.set("LLM_CONFIG_PATH", path.string());
  auto direct = section("direct: {enabled: true, provider_type: litellm_proxy}");
  auto registry = run_async(build_llm_registry(direct));
  ASSERT_TRUE(registry) << registry.error();
  EXPECT_EQ((*registry)->list_providers(), std::vector<std::string>{"litellm_proxy"});

  env_.set("LLM_CONFIG_PATH", (home_.path() / "absent.yaml").string());
  registry = run_async(build_llm_registry(direct));
  ASSERT_FALSE(registry);
  // The error names the configured path and then the read failure.
  EXPECT_EQ(registry.error(),
            "Failed to load LLM config from " + (home_.path() / "absent.yaml").string() + ": Failed to read LLM config file");

  // A section where every entry is disabled and a missing section (the empty string maps to
  // nullopt) both fail with the same message.
  for (const char* none : {"a: {enabled: false}", ""}) {
    auto value = std::string(none).empty() ? std::nullopt : section(none);
    registry = run_async(build_llm_registry(value));
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error(), "No default LLM provider configured");
  }
}

TEST_F(LlmAssembly, RouterRoadReportsAnUnusableRegistry) {
  // With the gateway base unset and a default models file under the temporary home, building the
  // router fails; the message names the router road, not the entry key "r".
  env_.unset("LITELLM_PROXY_API_BASE");
  home_.write(".velquin/default_models.yaml",
              "providers:\n  openai:\n    model_list:\n      - {model_name: a, litellm_params: {model: x}}\n");
  auto registry = run_async(build_llm_registry(section("r: {enabled: true, system: {router_config: {}}}")));
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error(), "Failed to create LLM registry for router");
}

}  // namespace
}  // namespace vq_core::llm
