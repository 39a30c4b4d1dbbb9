// The OpenAI-compatible routes over a real server and a scripted gateway:
// the key check, request conversion (tools included), whole answers, the
// event-stream relay and the model list.
#include "server/api/llm_proxy.h"

#include "core/llm/providers/proxy/proxy_provider.h"
#include "core/llm/registry.h"
#include "infra/log/capture.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

namespace vq_server::api::llm_proxy {
namespace {

using vq_infra::json::Json;
using vq_test::GatewayReply;

// alpha is listed under both providers with different info, which the model-list test uses to see
// which owner wins.
constexpr const char* kModels = R"(
providers:
  first:
    model_list:
      - {model_name: alpha, litellm_params: {model: a}, model_info: {max_input_tokens: 1000, mode: chat}}
      - {model_name: beta, litellm_params: {model: b}}
  second:
    model_list:
      - {model_name: alpha, litellm_params: {model: a2}, model_info: {max_output_tokens: 5}}
)";

// Pulls each "data: " payload up to the blank line after it; 6 is the length of "data: ", and
// [DONE] is kept as a JSON string while other payloads must parse.
std::vector<Json> events_of(const std::string& body) {
  std::vector<Json> events;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    auto end = body.find("\n\n", at);
    std::string data = body.substr(at + 6, end - at - 6);
    events.push_back(data == "[DONE]" ? Json("[DONE]") : vq_infra::json::parse(data).value());
    // The next search starts at this event's end.
    at = end;
  }
  return events;
}

class LlmProxyEndpoints : public ::testing::Test {
 protected:
  LlmProxyEndpoints() {
    // Unset so the host's environment can affect neither the key check nor the model name mapping.
    env_.unset("LLM_PROXY_API_KEY").unset("DEFAULT_MINI_MODEL");
    auto config = vq_core::llm::config::LLMConfig::from_yaml(kModels);
    EXPECT_TRUE(config) << config.error().message;
    // The registry is built from kModels, and the proxy provider points at the scripted gateway
    // with its own key.
    registry_ = vq_core::llm::LLMRegistry::empty(*config);
    registry_->register_provider(
        "litellm_proxy", std::make_shared<vq_core::llm::providers::proxy::LiteLLMProxyProvider>("sk-gw", gateway_.base_url()));
    http::Router root;
    // Nested under /v1, so the routes answer at /v1/models and /v1/chat/completions.
    root.nest("/v1", routes(registry_));
    server_ = std::make_unique<vq_test::TestServer>(std::move(root));
  }
  // Every post carries a JSON content type; callers add only extra headers.
  vq_test::HttpResult post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return server_->request("POST", "/v1/chat/completions", headers, body);
  }
  // Parses the body of the i-th request the gateway received; at() throws if fewer came in.
  Json gateway_body(std::size_t i) const { return vq_infra::json::parse(gateway_.requests().at(i).body).value(); }

  // Members are destroyed in reverse order: the server goes first and the environment is restored
  // last.
  vq_test::ScopedEnv env_;
  vq_test::ScriptedGateway gateway_;
  std::shared_ptr<vq_core::llm::LLMRegistry> registry_;
  std::unique_ptr<vq_test::TestServer> server_;
};

TEST_F(LlmProxyEndpoints, TheKeyListAdmitsOnlyExactBearerTokens) {
  // Two keys with stray spaces and empty entries; from the cases, entries are trimmed and empty
  // ones matched by nothing.
  env_.set("LLM_PROXY_API_KEY", "k1, k2,,");
  const std::pair<std::optional<std::string>, unsigned> cases[] = {
      {"Bearer k2", 200}, {"Bearer k1", 200}, {"bearer k2", 401}, {"Bearer  k2", 401},
      {"k2", 401},        {std::nullopt, 401}, {"Bearer ", 401},  {"Bearer k", 401},
  };
  for (const auto& [header, status] : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (header) headers.emplace_back("Authorization", *header);
    auto reply = server_->request("GET", "/v1/models", headers);
    EXPECT_EQ(reply.status, status) << header.value_or("(none)");
    if (status == 401) {
      EXPECT_EQ(reply.body,
                R"({"error":{"message":"Invalid or missing API key","type":"authentication_error","code":"invalid_api_key"}})");
    }
  }
  // An unreadable body is refused before the key is looked at.
  EXPECT_EQ(post("{", {{"Authorization", "Bearer wrong"}}).status, 400u);
  // A body without messages gives 422 before the key is checked; only a complete body reaches the
  // 401.
  EXPECT_EQ(post(R"({"model": "m"})", {{"Authorization", "Bearer wrong"}}).status, 422u);
  EXPECT_EQ(post(R"({"model": "m", "messages": []})", {{"Authorization", "Bearer wrong"}}).status, 401u);
  // An empty key list turns the check off.
  env_.set("LLM_PROXY_API_KEY", "");
  EXPECT_EQ(server_->request("GET", "/v1/models").status, 200u);
}

TEST_F(LlmProxyEndpoints, ModelListKeepsTheFirstOwnerOfAName) {
  auto reply = server_->request("GET", "/v1/models");
  ASSERT_EQ(reply.status, 200u);
  auto j = vq_infra::json::parse(reply.body).value();
  EXPECT_EQ(j["object"], "list");
  ASSERT_EQ(j["data"].size(), 2u);
  EXPECT_EQ(j["data"][0]["id"], "alpha");
  // alpha keeps the first provider's owner and info; the second provider's max_output_tokens of 5
  // is not merged in.
  EXPECT_EQ(j["data"][0]["owned_by"], "first");
  EXPECT_EQ(j["data"][0]["max_input_tokens"], 1000);
  EXPECT_TRUE(j["data"][0]["max_output_tokens"].is_null());
  // beta has no model_info in kModels yet reports mode chat.
  EXPECT_EQ(j["data"][1]["mode"], "chat");
  // Both entries carry the same created stamp.
  EXPECT_EQ(j["data"][0]["created"], j["data"][1]["created"]);
}

TEST_F(LlmProxyEndpoints, WholeAnswersCarryToolsBothWays) {
  gateway_.enqueue(GatewayReply::json(
      200, R"({"model":"gw-model","choices":[{"message":{"content":null,"tool_calls":[{"id":"call_1","type":"function",)"
           R"("function":{"name":"lookup","arguments":"{\"q\":1}"}}]},"finish_reason":"tool_calls"}],)"
           R"("usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13}})"));
  auto reply = post(R"({"model": "gpt-4.1-mini", "max_completion_tokens": 64, "temperature": 0.5,
    "tools": [{"type": "function", "function": {"name": "lookup", "parameters": {"type": "object"}}}],
    "tool_choice": {"type": "function", "function": {"name": "lookup"}},
    "messages": [
      {"role": "user", "content": [{"type": "text", "text": "find"}]},
      {"role": "assistant", "content": null, "tool_calls": [{"id": "call_0", "type": "function",
        "function": {"name": "lookup", "arguments": "{}"}}]},
      {"role": "tool", "tool_call_id": "call_0", "content": 42},
      {"role": "user", "content": [1, 2]}]})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto answer = vq_infra::json::parse(reply.body).value();
  EXPECT_TRUE(answer["id"].get<std::string>().starts_with("chatcmpl-"));
  // The id is the 9-character "chatcmpl-" prefix followed by 32 more characters.
  EXPECT_EQ(answer["id"].get<std::string>().size(), 9u + 32u);
  EXPECT_EQ(answer["model"], "gw-model");
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(answer["choices"][0]["message"]["tool_calls"][0]["function"]["name"], "lookup");
  EXPECT_EQ(answer["usage"]["total_tokens"], 13);

  auto sent = gateway_body(0);
  // The requested mini model name is sent on to the gateway under another name.
  EXPECT_EQ(sent["model"], "gpt-5-mini");
  // max_completion_tokens is forwarded as max_tokens.
  EXPECT_EQ(sent["max_tokens"], 64);
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "lookup");
  EXPECT_EQ(sent["tool_choice"]["function"]["name"], "lookup");
  EXPECT_EQ(sent["messages"][0]["content"][0]["text"], "find");
  EXPECT_EQ(sent["messages"][1]["tool_calls"][0]["id"], "call_0");
  EXPECT_EQ(sent["messages"][2]["tool_call_id"], "call_0");
  // Non-string content is sent as its JSON text: 42 becomes "42" and [1, 2] becomes "[1,2]".
  EXPECT_EQ(sent["messages"][2]["content"], "42");
  EXPECT_EQ(sent["messages"][3]["content"], "[1,2]");

  // With DEFAULT_MINI_MODEL set, its value replaces the mapped name.
  env_.set("DEFAULT_MINI_MODEL", "house-mini");
  gateway_.enqueue(GatewayReply::json(200, R"({"choices":[{"message":{}}]})"));
  auto plain = vq_infra::json::parse(post(R"({"model": "gpt-4.1-mini", "messages": [{"role": "user", "content": "x"}]})").body).value();
  EXPECT_EQ(gateway_body(1)["model"], "house-mini");
  // An empty gateway message becomes empty content with finish reason stop, and a missing usage
  // stays null.
  EXPECT_EQ(plain["choices"][0]["message"]["content"], "");
  EXPECT_EQ(plain["choices"][0]["finish_reason"], "stop");
  EXPECT_TRUE(plain["usage"].is_null());

  gateway_.enqueue(GatewayReply::json(500, "overloaded"));
  auto failed = post(R"({"model": "m", "messages": []})");
  EXPECT_EQ(failed.status, 500u);
  // A gateway failure becomes a 500 whose message carries the gateway's status and body text.
  EXPECT_EQ(failed.body,
            R"({"error":{"message":"LiteLLM Proxy API error (500 Internal Server Error): overloaded","type":"server_error","code":"internal_error"}})");
}

TEST_F(LlmProxyEndpoints, StreamsRelayChunksErrorsAndTheEnd) {
  vq_infra::log::LogCapture capture;
  // Four gateway chunks turn into four events plus the closing [DONE].
  gateway_.enqueue(GatewayReply::sse({vq_test::content_delta("Hel", "gw-model"), vq_test::content_delta("", "gw-model"),
                                      vq_test::content_delta("lo", "other-model"), vq_test::usage_chunk(7, 3)}));
  auto reply = post(R"({"model": "asked", "stream": true, "messages": [{"role": "user", "content": "hi"}]})",
                    {{"Authorization", "Bearer secret-token"}});
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "text/event-stream");
  EXPECT_EQ(reply.header("cache-control"), "no-cache");
  auto events = events_of(reply.body);
  ASSERT_EQ(events.size(), 5u) << reply.body;
  EXPECT_EQ(events[0]["choices"][0]["delta"]["content"], "Hel");
  EXPECT_TRUE(events[0]["choices"][0]["finish_reason"].is_null());
  EXPECT_FALSE(events[0].contains("usage"));
  // An empty content delta is still relayed.
  EXPECT_EQ(events[1]["choices"][0]["delta"]["content"], "");
  // Each chunk keeps the model name the gateway gave it.
  EXPECT_EQ(events[2]["model"], "other-model");
  EXPECT_EQ(events[3]["choices"][0]["delta"], Json::object());
  EXPECT_EQ(events[3]["choices"][0]["finish_reason"], "stop");
  // The usage chunk becomes a final event with an empty delta, finish reason stop and 7 + 3 = 10
  // total tokens.
  EXPECT_EQ(events[3]["usage"]["total_tokens"], 10);
  EXPECT_EQ(events[4], "[DONE]");
  for (int i = 1; i < 4; ++i) {
    // The id and created stamp stay fixed across the whole stream.
    EXPECT_EQ(events[i]["id"], events[0]["id"]);
    EXPECT_EQ(events[i]["created"], events[0]["created"]);
  }
  bool completed = false;
  for (const auto& event : capture.events()) {
    // The caller's bearer token must appear in no log message.
    EXPECT_EQ(event.message.find("secret-token"), std::string::npos) << event.message;
    // The completion log names the model the client asked for, not the gateway's.
    completed = completed || event.message.find("LLM Proxy streaming completed | model=asked") != std::string::npos;
  }
  EXPECT_TRUE(completed);

  // A tool-calling answer ends with the calls in the last delta.
  gateway_.enqueue(GatewayReply::sse(
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{\"a\""}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]},"finish_reason":"tool_calls"}]})"}));
  // Two tool-call pieces are merged into one event carrying the joined arguments, followed by
  // [DONE].
  auto tools = events_of(post(R"({"model": "m", "stream": true, "messages": []})").body);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(tools[0]["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"], R"({"a":1})");
  EXPECT_TRUE(tools[0]["usage"].is_null());

  // A gateway error inside the stream becomes an error event; the end still follows.
  gateway_.enqueue(GatewayReply::sse({vq_test::content_delta("a"), R"({"error":{"message":"rate limited"}})"}));
  auto failing = events_of(post(R"({"model": "m", "stream": true, "messages": []})").body);
  ASSERT_EQ(failing.size(), 3u);
  // The gateway's message comes back with the "Provider error: " prefix, after the content event.
  EXPECT_EQ(failing[1]["error"]["message"], "Provider error: rate limited");
  EXPECT_EQ(failing[2], "[DONE]");

  gateway_.enqueue(GatewayReply::json(503, "no"));
  auto refused = post(R"({"model": "m", "stream": true, "messages": []})");
  // A gateway refusal before any chunk gives a plain JSON 500 instead of an event stream.
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.header("content-type"), "application/json");
}

TEST(LlmProxyRegistry, NoProviderGives503) {
  vq_test::ScopedEnv env;
  env.unset("LLM_PROXY_API_KEY");
  // An empty registry with no config has no provider to serve the request.
  auto registry = vq_core::llm::LLMRegistry::empty({});
  http::Router root;
  root.nest("/v1", routes(registry));
  vq_test::TestServer server(std::move(root));
  auto reply = server.request("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                              R"({"model": "m", "messages": []})");
  EXPECT_EQ(reply.status, 503u);
  EXPECT_EQ(reply.body, R"({"error":{"message":"No LLM provider available","type":"server_error","code":"internal_error"}})");
}

}  // namespace
}  // namespace vq_server::api::llm_proxy
