// The router's calls end to end: a model configuration whose gateway is the
// scripted gateway, with chosen models failing there.
#include "core/llm/providers/router/router_provider.h"

#include "core/llm/request_log.h"
#include "infra/log/capture.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace vq_core::llm::providers::router {
namespace {

namespace asio = boost::asio;
using config::LLMConfig;
using config::RouterConfig;
using vq_infra::log::Level;
using vq_infra::log::LogCapture;
using vq_test::content_delta;
using vq_test::GatewayReply;
using vq_test::run_async;
using vq_test::ScriptedGateway;
using vq_test::usage_chunk;

// True when one captured log line equals line exactly.
bool has(const std::vector<std::string>& lines, std::string_view line) {
  return std::ranges::find(lines, line) != lines.end();
}

// The single user message of every request. The logging test compares recorded messages against
// it.
const std::vector<ChatMessage> kHello = {{.role = "user", .content = MessageContent{"hi"}}};

// primary -> backup -> spare, all through the gateway named by LITELLM_PROXY_API_BASE.
constexpr const char* kModels = R"(
providers:
  litellm_proxy:
    model_list:
      - model_name: primary
        litellm_params: {model: litellm_proxy/model-a, max_tokens: 500}
        model_info: {priority: 3}
        fallback_models: [backup, primary, spare]
      - model_name: backup
        litellm_params: {model: litellm_proxy/model-b}
        model_info: {priority: 2}
      - model_name: spare
        litellm_params: {model: litellm_proxy/model-c}
        model_info: {priority: 1}
)";

// SetUp points the gateway's base URL and key variables at the scripted gateway before any router
// is built. The registry made from kModels therefore sends all three models there, authenticated
// with sk-router.
class RouterCalls : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("LITELLM_PROXY_API_BASE", gateway_.base_url()).set("LITELLM_PROXY_API_KEY", "sk-router"); }

  // Builds the router through from_llm_config, the same path a YAML configuration takes, and
  // reports any failure with its chain of causes.
  std::shared_ptr<RouterProvider> make_router(RouterConfig settings = {}) {
    auto config = LLMConfig::from_yaml(kModels);
    EXPECT_TRUE(config);
    auto router = run_async(RouterProvider::from_llm_config(std::move(settings), *config));
    EXPECT_TRUE(router) << router.error().with_causes();
    return *router;
  }

  // chat_id and session_id are set so the logging test can check that they reach the request and
  // response records.
  ChatRequest request() const {
    ChatRequest r;
    r.messages = kHello;
    r.chat_id = "chat-1";
    r.session_id = "session-1";
    return r;
  }

  // Collects the "model" field of every request body the gateway received, in arrival order. This
  // is the identifier sent to the gateway (model-a), not the router's name for it (primary).
  std::vector<std::string> models_asked() const {
    std::vector<std::string> models;
    for (const auto& r : gateway_.requests()) {
      models.push_back(vq_infra::json::parse(r.body)->at("model").get<std::string>());
    }
    return models;
  }

  vq_test::ScopedEnv env_;
  ScriptedGateway gateway_;
};

// error is set when chat_stream fails before any stream exists. item_error keeps the last error
// item from a stream that did open. text joins all content, while tool_calls and usage come from
// the final chunk.
struct Streamed {
  std::optional<ProviderError> error;
  std::string text;
  std::vector<ChatToolCall> tool_calls;
  std::optional<TokenUsage> usage;
  std::optional<LLMError> item_error;
};

// Drains the whole stream. An error item is recorded but does not stop the loop, so the test also
// sees whether the stream ends on its own afterwards.
Streamed stream_through(RouterProvider& router, ChatRequest request, std::string model) {
  return run_async([&]() -> asio::awaitable<Streamed> {
    Streamed out;
    auto stream = co_await router.chat_stream(std::move(request), std::move(model));
    if (!stream) {
      out.error = stream.error();
      co_return out;
    }
    while (auto item = co_await stream->next()) {
      if (auto* error = std::get_if<LLMError>(&*item)) {
        out.item_error = *error;
        continue;
      }
      auto& chunk = std::get<ChatStreamChunk>(*item);
      out.text += chunk.content;
      if (chunk.is_final) {
        out.tool_calls = chunk.tool_calls;
        out.usage = chunk.usage;
      }
    }
    co_return out;
  }());
}

// Two content deltas, one complete tool call with its finish reason, then usage of 12 prompt and 3
// completion tokens, for which the router reports a total of 15.
GatewayReply good_stream() {
  return GatewayReply::sse(
      {content_delta("Hello "), content_delta("world"),
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"read_file","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
       usage_chunk(12, 3)});
}

// model-a answers 500 before any stream starts, so the router moves on to backup, the first name
// in primary's fallback list. It records a failure for primary and a success, with latency, for
// backup.
TEST_F(RouterCalls, StreamFallsBackAlongTheChainAndRecordsHealth) {
  gateway_.reply_for_model("model-a", GatewayReply::json(500, R"({"error":"down"})"));
  gateway_.reply_for_model("model-b", good_stream());
  auto router = make_router();
  LogCapture capture;
  auto result = stream_through(*router, request(), "primary");
  ASSERT_FALSE(result.error) << result.error->message;
  EXPECT_EQ(result.text, "Hello world");
  EXPECT_EQ(result.tool_calls, (std::vector<ChatToolCall>{{"c1", "read_file", "{}"}}));
  EXPECT_EQ(result.usage, (TokenUsage{12, 3, 15, std::nullopt, std::nullopt}));
  EXPECT_EQ(models_asked(), (std::vector<std::string>{"model-a", "model-b"}));
  // The model's own output cap travels with it.
  auto first = vq_infra::json::parse(gateway_.requests().at(0).body);
  // The 500 comes from primary's litellm_params max_tokens and is sent in primary's own request
  // body.
  EXPECT_EQ(first->at("max_tokens"), 500);
  EXPECT_EQ(gateway_.requests().at(0).header("Authorization"), "Bearer sk-router");

  // ModelHealth compares as average latency, consecutive failures, healthy. primary never
  // succeeded, so it has no latency; one failure leaves it healthy.
  EXPECT_EQ(router->health_of("primary"), (ModelHealth{std::nullopt, 1, true}));
  auto backup = router->health_of("backup");
  EXPECT_EQ(backup->consecutive_failures, 0u);
  EXPECT_TRUE(backup->avg_latency_ms);
  // Exactly one Error line is logged: the failure of primary. The switch to backup is logged at
  // Info.
  auto errors = capture.messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], R"([Streaming] Model 'primary' failed: LiteLLM Proxy API error (500 Internal Server Error): {"error":"down"})");
  EXPECT_TRUE(has(capture.messages(Level::Info), "[Streaming] Trying fallback model: backup"));
}

TEST_F(RouterCalls, ExhaustedChainFailsNamingEveryAttempt) {
  for (const char* m : {"model-a", "model-b", "model-c"}) gateway_.reply_for_model(m, GatewayReply::json(503, "busy"));
  auto router = make_router();
  auto result = stream_through(*router, request(), "primary");
  ASSERT_TRUE(result.error);
  // primary's chain is backup, primary, spare. The router skips the repeat of the model already
  // tried, so the error lists three attempts and the gateway sees three requests.
  EXPECT_EQ(result.error->message, R"([Streaming] All models failed. Attempted: ["primary", "backup", "spare"])");
  // Each model is tried once, the chain's repeat of the primary skipped.
  EXPECT_EQ(models_asked(), (std::vector<std::string>{"model-a", "model-b", "model-c"}));

  // Two more failing calls make the primary unhealthy (three in a row).
  stream_through(*router, request(), "primary");
  // The capture starts only around the third failing call, so the warning checked is the one
  // logged when the third consecutive failure is recorded.
  LogCapture capture;
  stream_through(*router, request(), "primary");
  EXPECT_EQ(router->health_of("primary"), (ModelHealth{std::nullopt, 3, false}));
  EXPECT_TRUE(has(capture.messages(Level::Warn), "Model 'primary' marked unhealthy after 3 failures"));
}

TEST_F(RouterCalls, WithoutFallbacksOnlyTheSelectedModelIsTried) {
  gateway_.reply_for_model("model-a", GatewayReply::json(500, "x"));
  // With fallbacks disabled the error keeps the "All models failed" wording, with a one-name list,
  // and the failure is still counted.
  auto router = make_router(RouterConfig{.enable_fallbacks = false});
  auto result = stream_through(*router, request(), "primary");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->message, R"([Streaming] All models failed. Attempted: ["primary"])");
  EXPECT_EQ(router->health_of("primary")->consecutive_failures, 1u);
  EXPECT_EQ(gateway_.requests().size(), 1u);
}

TEST_F(RouterCalls, AStreamThatBreaksLaterIsNotRetried) {
  // cut_body lets the headers and the partial content through and then breaks the body.
  // chat_stream has already returned a stream by then, so the break arrives as an Http-kind item.
  // Nothing is retried, and primary's failure count stays at 0.
  auto broken = GatewayReply::sse({content_delta("partial")}, false);
  broken.cut_body = true;
  gateway_.reply_for_model("model-a", broken);
  auto router = make_router();
  auto result = stream_through(*router, request(), "primary");
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.text, "partial");
  ASSERT_TRUE(result.item_error);
  EXPECT_EQ(result.item_error->kind, LLMError::Kind::Http);
  EXPECT_EQ(gateway_.requests().size(), 1u);
  EXPECT_EQ(router->health_of("primary")->consecutive_failures, 0u);
}

TEST_F(RouterCalls, ACallItsCallerCancelsCountsNoFailureAndTriesNoFallback) {
  auto slow = good_stream();
  // The headers are held back for five seconds, while the caller cancels after 200 milliseconds.
  // The call therefore ends while chat_stream is still waiting for model-a.
  slow.delay_before_headers = std::chrono::seconds(5);
  gateway_.reply_for_model("model-a", slow);
  auto router = make_router();
  auto stopped = run_async([&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    asio::cancellation_signal stop;
    asio::steady_timer timer(executor, std::chrono::milliseconds(200));
    // The handler emits a terminal cancellation on the signal whose slot is bound to the co_spawn
    // below, so the cancellation reaches the call in flight.
    timer.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
    try {
      auto failed = [&]() -> asio::awaitable<bool> {
        auto stream = co_await router->chat_stream(request(), "primary");
        co_return !stream.has_value();
      };
      co_return co_await asio::co_spawn(executor, failed(),
                                        asio::bind_cancellation_slot(stop.slot(), asio::use_awaitable));
    } catch (const std::exception&) {
      co_return true;
    }
  }());
  EXPECT_TRUE(stopped);
  EXPECT_EQ(models_asked(), (std::vector<std::string>{"model-a"}));
  EXPECT_EQ(router->health_of("primary")->consecutive_failures, 0u);
}

TEST_F(RouterCalls, AutoSelectsByStrategy) {
  gateway_.reply_for_model("model-a", good_stream());
  // An empty name and "auto" both mean "let the strategy choose". With no latency data yet,
  // latency-based routing takes the highest priority, primary, so model-a is asked twice.
  auto router = make_router(RouterConfig{.routing_strategy = "latency-based-routing"});
  for (const char* model : {"", "auto"}) {
    auto result = stream_through(*router, request(), model);
    EXPECT_FALSE(result.error);
  }
  EXPECT_EQ(models_asked(), (std::vector<std::string>{"model-a", "model-a"}));
}

// Records what the router hands to the request log.
class RecordingLog : public LLMRequestLog {
 public:
  // Always enabled, so the router sends every request and response record here. The mutex guards
  // both vectors in case records are appended from more than one thread.
  bool enabled() const override { return true; }
  asio::awaitable<void> log_request(LLMRequestRecord record) override {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(record));
    co_return;
  }
  asio::awaitable<void> log_response(LLMResponseRecord record) override {
    std::lock_guard lock(mutex);
    responses.push_back(std::move(record));
    co_return;
  }
  std::mutex mutex;
  std::vector<LLMRequestRecord> requests;
  std::vector<LLMResponseRecord> responses;
};

struct InstalledLog {
  // Installs the log through set_request_log for the lifetime of this object and clears it on
  // destruction, so later tests run without it.
  explicit InstalledLog(std::shared_ptr<LLMRequestLog> log) { set_request_log(std::move(log)); }
  ~InstalledLog() { set_request_log(nullptr); }
};

// Each attempt writes a request record and a response record, so the failed primary and the
// successful backup give two of each. Usage maps as before: 100+30+10=140 prompt tokens and
// 140+20=160 in total.
TEST_F(RouterCalls, WholeAnswerFallsBackAndIsLogged) {
  gateway_.reply_for_model("model-a", GatewayReply::json(500, "broken"));
  gateway_.reply_for_model(
      "model-b", GatewayReply::json(200, R"({"model":"gw-b","choices":[{"message":{"content":"answer"}}],)"
                                         R"("usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,)"
                                         R"("cache_read_input_tokens":30,"cache_creation_input_tokens":10}})"));
  auto log = std::make_shared<RecordingLog>();
  InstalledLog installed(log);
  auto router = make_router();
  auto request_with_user = request();
  request_with_user.human_user_id = "user-7";
  auto answer = run_async(router->chat(request_with_user, "primary"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->content, "answer");
  EXPECT_EQ(answer->usage, (TokenUsage{140, 20, 160, 30, 10}));

  ASSERT_EQ(log->requests.size(), 2u);
  EXPECT_EQ(log->requests[0].model_name, "primary");
  EXPECT_EQ(log->requests[1].model_name, "backup");
  EXPECT_EQ(log->requests[1].provider, "litellm_proxy");
  EXPECT_EQ(log->requests[1].chat_id, "chat-1");
  EXPECT_EQ(log->requests[1].human_user_id, "user-7");
  EXPECT_EQ(log->requests[1].messages, kHello);
  // Only the id's format is checked, namely that it contains an underscore.
  EXPECT_NE(log->requests[0].request_id.find('_'), std::string::npos);
  ASSERT_EQ(log->responses.size(), 2u);
  EXPECT_FALSE(log->responses[0].success);
  EXPECT_EQ(log->responses[0].error, "LiteLLM Proxy API error (500 Internal Server Error): broken");
  // A failed attempt records the router name as its model and carries no usage. A successful one
  // records the model name the gateway reported, here gw-b.
  EXPECT_EQ(log->responses[0].response.model, "primary");
  EXPECT_FALSE(log->responses[0].response.usage);
  EXPECT_TRUE(log->responses[1].success);
  EXPECT_EQ(log->responses[1].response.model, "gw-b");
  EXPECT_EQ(log->responses[1].session_id, "session-1");

  // A name the router cannot serve fails before anything is logged.
  auto missing = run_async(router->call_with_logging("nowhere", request()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Model 'nowhere' not found in router");
  // The count is still the two records from the earlier call.
  EXPECT_EQ(log->requests.size(), 2u);

  // With every model failing, the whole-answer error uses the same attempt list as streaming but
  // without the "[Streaming]" prefix.
  for (const char* m : {"model-b", "model-c"}) gateway_.reply_for_model(m, GatewayReply::json(500, "x"));
  auto exhausted = run_async(router->chat(request(), "primary"));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message, R"(All models failed. Attempted: ["primary", "backup", "spare"])");
}

}  // namespace
}  // namespace vq_core::llm::providers::router
