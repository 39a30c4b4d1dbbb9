/*
 * Tests LiteLLMProxyProvider against a ScriptedGateway, a local HTTP server that answers from a
 * queue of scripted replies and records every request it receives. Each test queues replies and
 * builds a provider aimed at the gateway with provider_for. It then drives the coroutine API to
 * the end through run_async, either as one chat call or by draining chat_stream into a
 * StreamResult. Assertions compare the exact bodies, headers and attempt counts the gateway saw,
 * the parsed answers or stream items, the lines caught by LogCapture, and the dump files under the
 * TempDir. The last tests cover the free helpers prompt_dump_flag, dump_file_name and
 * prepare_messages.
 */
#include "core/llm/providers/proxy/proxy_provider.h"

#include "infra/log/capture.h"
#include "support/run_async.h"
#include "support/scripted_gateway.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vq_core::llm::providers::proxy {
namespace {

namespace asio = boost::asio;
using vq_infra::log::Level;
using vq_infra::log::LogCapture;
using vq_test::content_delta;
using vq_test::GatewayReply;
using vq_test::run_async;
using vq_test::ScriptedGateway;
using vq_test::usage_chunk;

// One short user message; its serialized form is the messages array expected in the request bodies
// below.
const std::vector<ChatMessage> kHello = {{.role = "user", .content = MessageContent{"hi"}}};

std::shared_ptr<LiteLLMProxyProvider> provider_for(const ScriptedGateway& gateway, const vq_test::TempDir& dir,
                                                   std::string key = "sk-test", std::string suffix = "") {
  // The suffix is appended to the gateway address exactly as given, so a test can add a trailing
  // slash.
  auto provider = std::make_shared<LiteLLMProxyProvider>(std::move(key), gateway.base_url() + suffix);
  // Dumps land under the test's TempDir and stay off unless a test turns them back on.
  provider->set_dump_dir(dir.path() / "dumps");
  provider->set_prompt_dump(false);
  return provider;
}

ChatRequest basic_request() {
  ChatRequest request;
  request.messages = kHello;
  request.temperature = 0.7;
  request.max_tokens = 1000;
  return request;
}

// Runs one non-streaming call to completion and hands back its expected result.
std::expected<ChatResponse, ProviderError> chat(LLMProvider& provider, ChatRequest request, std::string model = "m") {
  return run_async(provider.chat(std::move(request), std::move(model)));
}

struct StreamResult {
  std::optional<ProviderError> error;
  std::vector<StreamItem> items;
};

// Opens a stream and drains it. A failure to open lands in error with no items, while failures
// after opening arrive as LLMError items.
StreamResult stream(LLMProvider& provider, ChatRequest request, std::string model = "m") {
  return run_async([&]() -> asio::awaitable<StreamResult> {
    StreamResult result;
    auto stream = co_await provider.chat_stream(std::move(request), std::move(model));
    if (!stream) {
      result.error = stream.error();
      co_return result;
    }
    while (auto item = co_await stream->next()) result.items.push_back(std::move(*item));
    co_return result;
  }());
}

TEST(ProxyProvider, WritesTheRequestBodyKeyByKey) {
  struct Case {
    const char* name;
    bool streaming;
    std::function<void(ChatRequest&)> shape;
    const char* body;
  };
  static const std::vector<vq_core::tools::ToolDefinition> no_tools;
  // Body keys come in a fixed order: model, messages, stream, stream_options only when streaming,
  // then temperature, max_tokens, tools and tool_choice when they are set. An extra param whose
  // key is already present overwrites that value where it stands, and a new key is appended at the
  // end.
  const std::vector<Case> cases = {
      {"stream", true, [](ChatRequest&) {},
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true},"temperature":0.7,"max_tokens":1000})"},
      {"plain", false, [](ChatRequest&) {},
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,"temperature":0.7,"max_tokens":1000})"},
      {"extra params replace in place and append", false,
       [](ChatRequest& r) {
         r.extra_params["temperature"] = 0.2;
         r.extra_params["reasoning_effort"] = "high";
       },
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,"temperature":0.2,"max_tokens":1000,"reasoning_effort":"high"})"},
      {"an extra param named like an unset or fixed key", true,
       [](ChatRequest& r) {
         // max_tokens is unset here, so the extra param adds it at the end after temperature.
         // stream_options and model already exist, so they are replaced in place, overriding even
         // the fixed include_usage object and the requested model.
         r.max_tokens.reset();
         r.extra_params["max_tokens"] = 5;
         r.extra_params["stream_options"] = nlohmann::ordered_json::object();
         r.extra_params["model"] = "other";
       },
       R"({"model":"other","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{},"temperature":0.7,"max_tokens":5})"},
      {"empty tool list and choice", false,
       [](ChatRequest& r) {
         r.temperature.reset();
         r.max_tokens.reset();
         // An empty tool list is still sent as an empty array instead of being left out.
         r.tools = std::span<const vq_core::tools::ToolDefinition>(no_tools);
         r.tool_choice = ToolChoice::required();
       },
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,"tools":[],"tool_choice":"required"})"},
      {"all messages dropped", false,
       [](ChatRequest& r) {
         // A user message with empty text is dropped before sending, which leaves an empty
         // messages array rather than causing an error.
         static const std::vector<ChatMessage> empty = {{.role = "user", .content = MessageContent{""}}};
         r.messages = empty;
         r.temperature.reset();
         r.max_tokens.reset();
       },
       R"({"model":"m","messages":[],"stream":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGateway gateway;
    vq_test::TempDir dir;
    // Streaming cases get an SSE reply with no events and plain cases get a minimal JSON answer,
    // so every call succeeds and only the body is under test.
    gateway.enqueue(c.streaming ? GatewayReply::sse({}) : GatewayReply::json(200, R"({"choices":[{"message":{"content":"x"}}]})"));
    auto provider = provider_for(gateway, dir);
    auto request = basic_request();
    c.shape(request);
    if (c.streaming) {
      EXPECT_FALSE(stream(*provider, request).error);
    } else {
      EXPECT_TRUE(chat(*provider, request));
    }
    auto requests = gateway.requests();
    // Exactly one request per case: a successful reply must not trigger a retry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.body);
  }
}

TEST(ProxyProvider, SendsToTheBaseUrlAsGivenWithBearerKey) {
  ScriptedGateway gateway;
  vq_test::TempDir dir;
  gateway.enqueue(GatewayReply::json(200, R"({"choices":[{"message":{"content":"x"}}]})"));
  // With an empty key and a base URL ending in a slash, the path is appended without merging the
  // slashes, which gives //chat/completions.
  auto provider = provider_for(gateway, dir, "", "/");
  ASSERT_TRUE(chat(*provider, basic_request()));
  auto request = gateway.requests().at(0);
  EXPECT_EQ(request.target, "//chat/completions");
  // "Bearer " with nothing after it; HTTP parsers drop the trailing blank.
  EXPECT_EQ(request.header("Authorization"), "Bearer");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST(ProxyProvider, RetriesOnceAfterA422AndDumpsTheBodyPrivately) {
  ScriptedGateway gateway;
  vq_test::TempDir dir;
  gateway.enqueue(GatewayReply::json(422, R"({"detail":"bad"})"));
  gateway.enqueue(GatewayReply::json(200, R"({"choices":[{"message":{"content":"fine"}}]})"));
  auto provider = provider_for(gateway, dir);
  LogCapture capture;
  auto request = basic_request();
  // The chat id feeds the dump file name: its slash becomes an underscore while the dots stay, and
  // the model's slash is replaced the same way.
  request.chat_id = "../chat";
  auto answer = chat(*provider, request, "openai/gpt-4o");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->content, "fine");
  auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The retry resends the identical body.
  EXPECT_EQ(requests[0].body, requests[1].body);
  // The chat id cannot lead the file out of the dump folder.
  auto dump = dir.path() / "dumps" / ".._chat_openai_gpt-4o_422_body.json";
  ASSERT_TRUE(std::filesystem::exists(dump));
  struct stat info {};
  ASSERT_EQ(::stat(dump.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto errors = capture.messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  // A single error line reports the dump path, the request body size in bytes and the text of the
  // 422 body.
  EXPECT_EQ(errors[0], "[proxy] 422 body dumped to " + dump.string() + " (" + std::to_string(requests[0].body.size()) +
                           " bytes), retrying: {\"detail\":\"bad\"}");
}

TEST(ProxyProvider, FailedStatusesBecomeErrors) {
  struct Case {
    std::vector<GatewayReply> replies;
    std::size_t attempts;
    const char* error;
  };
  // Only 422 is retried. Two 422s give two attempts, and the error carries the second body. A 500
  // fails at once and leaves the queued 200 unused. 599 has no standard reason phrase and shows as
  // <unknown status code>.
  const std::vector<Case> cases = {
      {{GatewayReply::json(422, "a"), GatewayReply::json(422, "second")}, 2,
       "LiteLLM Proxy API error (422 Unprocessable Entity): second"},
      {{GatewayReply::json(500, "oops"), GatewayReply::json(200, "{}")}, 1,
       "LiteLLM Proxy API error (500 Internal Server Error): oops"},
      {{GatewayReply::json(599, "odd")}, 1, "LiteLLM Proxy API error (599 <unknown status code>): odd"},
  };
  // Plain and streaming calls must map statuses to the same messages and attempt counts. A stream
  // that opens without error yields an empty message, which fails the comparison.
  for (bool streaming : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.error);
      ScriptedGateway gateway;
      vq_test::TempDir dir;
      for (const auto& reply : c.replies) gateway.enqueue(reply);
      auto provider = provider_for(gateway, dir);
      std::string error = streaming ? stream(*provider, basic_request()).error.value_or(ProviderError{}).message
                                    : chat(*provider, basic_request()).error().message;
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(gateway.requests().size(), c.attempts);
    }
  }
}

TEST(ProxyProvider, RefusedConnectionFailsWithoutRetry) {
  // The gateway is destroyed at the end of this block, so its address is kept but nothing listens
  // there any more.
  std::string base;
  {
    ScriptedGateway gone;
    base = gone.base_url();
  }
  auto provider = std::make_shared<LiteLLMProxyProvider>("k", base);
  auto answer = chat(*provider, basic_request());
  ASSERT_FALSE(answer);
  // Both paths must report the failure, and the plain call's message must not be empty.
  EXPECT_FALSE(answer.error().message.empty());
  EXPECT_TRUE(stream(*provider, basic_request()).error);
}

TEST(ProxyProvider, ReadsTheWholeAnswer) {
  struct Case {
    const char* body;
    std::optional<std::string> error;
    ChatResponse expected;
  };
  // An empty choices array is an error. Without a model field, the answer carries the requested
  // model, req-model. Only the first choice is read. Cache-creation tokens are added to prompt and
  // total, so 10+2 gives 12 and 15+2 gives 17. A null content with tool calls gives no content and
  // one call with its id, name and argument string.
  const std::vector<Case> cases = {
      {R"({"choices":[]})", "No choices in response", {}},
      {R"({"choices":[{"message":{"content":"a"}}]})", std::nullopt, {"a", {}, std::nullopt, "req-model"}},
      {R"({"model":"gw","choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}],)"
       R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_creation_input_tokens":2}})",
       std::nullopt, {"first", {}, TokenUsage{12, 5, 17, std::nullopt, 2}, "gw"}},
      {R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}}]})",
       std::nullopt, {std::nullopt, {{"c1", "f", "{}"}}, std::nullopt, "req-model"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedGateway gateway;
    vq_test::TempDir dir;
    gateway.enqueue(GatewayReply::json(200, c.body));
    auto answer = chat(*provider_for(gateway, dir), basic_request(), "req-model");
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, *c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(*answer, c.expected);
    }
  }
  ScriptedGateway gateway;
  vq_test::TempDir dir;
  // Content that is neither a string nor null makes the whole call fail.
  gateway.enqueue(GatewayReply::json(200, R"({"choices":[{"message":{"content":5}}]})"));
  EXPECT_FALSE(chat(*provider_for(gateway, dir), basic_request()));
}

TEST(ProxyProvider, StreamsTextToolCallsAndUsageAcrossAwkwardBoundaries) {
  ScriptedGateway gateway;
  vq_test::TempDir dir;
  // Events are separated by both CRLF and LF blank lines. The tool call's arguments come in two
  // deltas, and only the first carries the id and name; the two deltas share index 0.
  std::string body = "data: " + content_delta("Hel") + "\r\n\r\n" + "data: " + content_delta("l\xC3\xB6") + "\r\n\r\n" +
                     R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{\"a\""}}]}}]})" "\n\n" +
                     R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]},"finish_reason":"tool_calls"}]})" "\n\n" +
                     "data: " + usage_chunk(11, 7) + "\n\ndata: [DONE]\n\n";
  // Cut into 7-byte pieces: boundaries fall inside lines and inside the two-byte character.
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < body.size(); i += 7) pieces.push_back(body.substr(i, 7));
  gateway.enqueue(GatewayReply::raw_sse(pieces));
  auto result = stream(*provider_for(gateway, dir), basic_request());
  ASSERT_FALSE(result.error);
  // Three items: one for each text delta and a single final chunk. The tool-call deltas, the
  // finish reason and the usage event add no items of their own.
  ASSERT_EQ(result.items.size(), 3u);
  EXPECT_EQ(std::get<ChatStreamChunk>(result.items[0]).content, "Hel");
  EXPECT_EQ(std::get<ChatStreamChunk>(result.items[1]).content, "l\xC3\xB6");
  const auto& final_chunk = std::get<ChatStreamChunk>(result.items[2]);
  EXPECT_TRUE(final_chunk.is_final);
  // The two argument fragments are concatenated under index 0 into one call with the arguments
  // {"a":1}.
  EXPECT_EQ(final_chunk.tool_calls, (std::vector<ChatToolCall>{{"c1", "f", R"({"a":1})"}}));
  // Usage comes from the last data event: 11 prompt tokens plus 7 completion tokens gives 18 in
  // total.
  EXPECT_EQ(final_chunk.usage, (TokenUsage{11, 7, 18, std::nullopt, std::nullopt}));
  // The model comes from the streamed events, not from the requested m.
  EXPECT_EQ(final_chunk.model, "test-model");
}

TEST(ProxyProvider, BrokenStreamEndsWithAnHttpErrorItem) {
  ScriptedGateway gateway;
  vq_test::TempDir dir;
  // One content event, no stream end and a cut body, so the connection drops partway through the
  // stream.
  auto reply = GatewayReply::sse({content_delta("a")}, false);
  reply.cut_body = true;
  gateway.enqueue(reply);
  auto result = stream(*provider_for(gateway, dir), basic_request());
  // Opening succeeded, so the failure shows up as a second item after the content rather than in
  // error.
  ASSERT_FALSE(result.error);
  ASSERT_EQ(result.items.size(), 2u);
  const auto& error = std::get<LLMError>(result.items[1]);
  EXPECT_EQ(error.kind, LLMError::Kind::Http);
  EXPECT_TRUE(error.message().starts_with("HTTP error: "));
}

TEST(ProxyProvider, DumpsStreamingBodiesWhenAskedAndLogsSizes) {
  ScriptedGateway gateway;
  vq_test::TempDir dir;
  gateway.enqueue(GatewayReply::sse({}));
  auto provider = provider_for(gateway, dir);
  provider->set_prompt_dump(true);
  LogCapture capture;
  auto request = basic_request();
  // The padding brings the body to about 2 KB. The logged size is body bytes divided by 1024,
  // printed with one decimal.
  std::string padding(2048 - 150, 'x');
  static std::vector<ChatMessage> padded;
  padded = {{.role = "user", .content = MessageContent{padding}}};
  request.messages = padded;
  ASSERT_FALSE(stream(*provider, request, "openai/gpt-4o").error);
  // With no chat id the name starts with -, and the model's slash becomes an underscore.
  auto dump = dir.path() / "dumps" / "-_openai_gpt-4o_proxy_body.json";
  ASSERT_TRUE(std::filesystem::exists(dump));
  auto sent = gateway.requests().at(0).body;
  // The dump holds exactly the bytes that were sent.
  EXPECT_EQ(std::filesystem::file_size(dump), sent.size());
  auto infos = capture.messages(Level::Info);
  ASSERT_GE(infos.size(), 2u);
  char expected_size[32];
  std::snprintf(expected_size, sizeof expected_size, "%.1fKB", sent.size() / 1024.0);
  // The first info line shows - for the missing chat and session ids, plus the message count, the
  // KB size and whether the body parses as JSON. The second line gives the dump path and the exact
  // byte count.
  EXPECT_EQ(infos[0], std::string("[proxy] Streaming request: chat=- session=- model=openai/gpt-4o messages=1 body_size=") +
                          expected_size + " json=valid");
  EXPECT_EQ(infos[1], "[proxy] Body dumped to " + dump.string() + " (" + std::to_string(sent.size()) + " bytes)");
}

TEST(ProxyProvider, FixedAnswersNeedNoNetwork) {
  // No gateway serves this address, yet the name, capabilities, health_check and idle_hook all
  // answer successfully.
  LiteLLMProxyProvider provider("k", "http://127.0.0.1:1");
  EXPECT_EQ(provider.name(), "litellm_proxy");
  auto caps = provider.capabilities();
  EXPECT_TRUE(caps.streaming && caps.tool_calling && caps.multimodal && caps.json_mode);
  EXPECT_TRUE(run_async(provider.health_check()));
  EXPECT_TRUE(run_async(provider.idle_hook()));
}

TEST(ProxyProvider, PromptDumpSwitch) {
  // The switch is on for 1 and for true in several letter cases; yes, a leading space, an empty
  // string and null leave it off.
  for (const char* on : {"TRUE", "1", "true", "True"}) EXPECT_TRUE(prompt_dump_flag(on)) << on;
  for (const char* off : {"yes", "0", " true", ""}) EXPECT_FALSE(prompt_dump_flag(off)) << off;
  EXPECT_FALSE(prompt_dump_flag(nullptr));
  // A missing chat id becomes -, and the model's slash becomes an underscore. The parts are joined
  // by underscores ahead of the suffix.
  EXPECT_EQ(dump_file_name(std::nullopt, "openai/gpt-4o", "proxy_body.json"), "-_openai_gpt-4o_proxy_body.json");
  EXPECT_EQ(dump_file_name("c9", "m", "422_body.json"), "c9_m_422_body.json");
}

TEST(PrepareMessages, DropsOnlyEmptyTextsWithoutCallsOutsideToolAnswers) {
  const AssistantToolCall call{"c1", "function", {"f", "{}"}};
  struct Case {
    ChatMessage message;
    bool kept;
  };
  // Empty text is dropped unless the message carries at least one tool call or its role is exactly
  // tool; Tool in a different case is dropped. Whitespace text, absent content and an empty parts
  // list do not count as empty text, so they are kept. An empty tool_calls vector counts as having
  // no calls.
  const std::vector<Case> cases = {
      {{.role = "assistant", .content = MessageContent{""}, .tool_calls = std::vector{call}}, true},
      {{.role = "assistant", .content = MessageContent{""}}, false},
      {{.role = "assistant", .content = MessageContent{""}, .tool_calls = std::vector<AssistantToolCall>{}}, false},
      {{.role = "tool", .content = MessageContent{""}}, true},
      {{.role = "Tool", .content = MessageContent{""}}, false},
      {{.role = "system", .content = MessageContent{""}}, false},
      {{.role = "user", .content = MessageContent{" "}}, true},
      {{.role = "user"}, true},
      {{.role = "user", .content = MessageContent{std::vector<ContentPart>{}}}, true},
  };
  for (const auto& c : cases) {
    std::vector<ChatMessage> one = {c.message};
    // Each case is sent alone, so a result size of 0 or 1 shows whether it was dropped; the
    // message's JSON identifies a failing case.
    EXPECT_EQ(prepare_messages(one).size(), c.kept ? 1u : 0u) << c.message.to_json_value().dump();
  }
  LogCapture capture;
  std::vector<ChatMessage> dropped = {{.role = "assistant", .content = MessageContent{""}}};
  prepare_messages(dropped);
  // Dropping an empty assistant message logs exactly this one debug line.
  EXPECT_EQ(capture.messages(Level::Debug),
            (std::vector<std::string>{"Dropping empty assistant message before sending to proxy API"}));
}

}  // namespace
}  // namespace vq_core::llm::providers::proxy
