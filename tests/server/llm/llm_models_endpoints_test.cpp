// The model list, router model list and health endpoints over a test's own
// configuration document and model-list file.
#include "server/api/llm_models.h"

#include "support/config_document.h"
#include "support/route_call.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace vq_server::api::llm_models {
namespace {

using vq_core::config::domains::server_llm::ServerLlmConfig;
using vq_core::config::domains::server_llm::ServerLlmProviderConfig;
using vq_test::call_route;

// GET with an empty body and no headers.
vq_test::RouteReply get(const http::Router& r, std::string target) {
  return call_route(r, {.method = "GET", .target = std::move(target), .body = {}, .headers = {}});
}

// Sets only the model name and the default flag; every other provider field keeps its default.
ServerLlmProviderConfig provider(std::string model, bool is_default) {
  ServerLlmProviderConfig p;
  p.model_name = std::move(model);
  p.is_default = is_default;
  return p;
}

TEST(LlmModelsEndpoints, DisplayNames) {
  // From these cases: everything up to the last slash is dropped, each hyphen becomes a space and
  // each word gets a capital, so a double hyphen leaves two spaces.
  const std::pair<const char*, const char*> cases[] = {
      {"claude-sonnet-4-20250514", "Claude Sonnet 4 20250514"},
      {"gpt-4o", "Gpt 4o"},
      {"openai/gpt-4.1-mini", "Gpt 4.1 Mini"},
      {"bedrock/kestu/x--y", "X  Y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(display_name(in), out) << in;
}

TEST(LlmModelsEndpoints, ProvidersAndHealth) {
  vq_test::ScopedConfigDocument doc(R"(
llm_providers:
  a: {enabled: true, model: {name: gpt-4o, capabilities: {tool_calling: true, multimodal: "yes"}}}
)");
  // b is the default provider, and a takes its capabilities from the document above and streaming
  // from this config.
  ServerLlmConfig providers{{"a", provider("gpt-4o", false)}, {"b", provider("claude-x", true)}};
  providers["a"].streaming = true;
  auto router = routes(providers);
  auto j = get(router, "/models").json();
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["defaultModel"], "claude-x");
  // b is listed first although a comes first in the config, because b is the default.
  EXPECT_EQ(j["models"][0]["providerName"], "b") << "default providers first";
  const auto& a = j["models"][1];
  EXPECT_EQ(a["displayName"], "Gpt 4o");
  EXPECT_EQ(vq_infra::json::to_string(a["capabilities"]),
            R"({"streaming":true,"tool_calling":true,"function_calling":false,"multimodal":false,"json_mode":false})");
  // No max_tokens is configured, yet 4000 is reported.
  EXPECT_EQ(a["parameters"]["max_tokens"], 4000);

  EXPECT_EQ(get(router, "/health").body,
            R"({"status":"healthy","total_providers":2,"enabled_providers":["a","b"],"has_default":true})");

  ServerLlmConfig none;
  auto empty = routes(none);
  // With no providers the answer has no defaultModel key.
  EXPECT_EQ(get(empty, "/models").body, R"({"total":0,"models":[]})");
  EXPECT_EQ(get(empty, "/health").body,
            R"({"status":"no_providers","total_providers":0,"enabled_providers":[],"has_default":false})");
  auto refused = get(empty, "/router/models");
  EXPECT_EQ(refused.status, 404u);
  // Without the router provider the router list is refused with 404 and plain text.
  EXPECT_EQ(refused.body, "litellm-router is not enabled in configuration");
}

TEST(LlmModelsEndpoints, RouterModelsByPriorityWithoutHiddenOrRepeated) {
  vq_test::TempDir dir;
  // x is listed by both providers, and the last entry has no model_name.
  auto file = dir.write("models.yaml", R"(
providers:
  one:
    model_list:
      - {model_name: x, model_info: {priority: 1}}
      - {model_name: y, model_info: {priority: 5}}
  two:
    model_list:
      - {model_name: z, model_info: {priority: 5}}
      - {model_name: x, model_info: {priority: 9}}
      - {model_info: {priority: 2.5}}
)");
  vq_test::ScopedConfigDocument doc("llm_providers:\n  litellm-router:\n    system:\n      router_config:\n        config_path: " +
                                    file.string() + "\n");
  ServerLlmConfig providers{{"litellm-router", provider("auto", true)}};
  auto router = routes(providers);
  EXPECT_EQ(get(router, "/router/models").body,
            R"({"models":[{"name":"y","key":"y"},{"name":"z","key":"z"},{"name":"x","key":"x"},{"name":"unknown","key":"unknown"}]})");
  // The hidden list decodes to " y , ,z"; each name is trimmed and the empty one skipped, hiding y
  // and z, and default_model sets isOpen true on x and false on the rest.
  EXPECT_EQ(get(router, "/router/models?hidden_models=%20y%20,%20,z&default_model=x").body,
            R"({"models":[{"name":"x","key":"x","isOpen":true},{"name":"unknown","key":"unknown","isOpen":false}]})");

  dir.write("broken.yaml", "model_list: [unclosed");
  vq_test::ScopedConfigDocument broken("llm_providers:\n  litellm-router:\n    system:\n      router_config:\n        config_path: " +
                                       (dir.path() / "broken.yaml").string() + "\n");
  // The router built earlier reads whichever document is current at request time, so each new
  // scoped document changes the answer.
  auto failed = get(router, "/router/models");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_TRUE(failed.body.starts_with("Failed to load model list: Failed to parse YAML: ")) << failed.body;

  vq_test::ScopedConfigDocument missing("llm_providers:\n  litellm-router:\n    system:\n      router_config:\n        config_path: " +
                                        (dir.path() / "absent.yaml").string() + "\n");
  // A missing file is not an error: the list is simply empty.
  EXPECT_EQ(get(router, "/router/models").body, R"({"models":[]})");
  vq_test::ScopedConfigDocument no_router("llm_providers: {}\n");
  // With no router entry in the document the answer is this plain text.
  EXPECT_EQ(get(router, "/router/models").body, "Router config not found");
}

}  // namespace
}  // namespace vq_server::api::llm_models
