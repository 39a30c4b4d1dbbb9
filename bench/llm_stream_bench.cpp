// The model gateway's event stream: how fast the stream parser reads a
// recorded multi-megabyte answer, and what the proxy provider adds to the
// time to the first token compared with reading the same scripted stream
// straight from the HTTP client, in one run.
#include <benchmark/benchmark.h>

#include "core/llm/providers/proxy/proxy_provider.h"
#include "core/llm/providers/proxy/stream_parser.h"
#include "infra/http_client/http_client.h"
#include "infra/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fmt/format.h>

// The scripted gateway of the tests serves the stream on 127.0.0.1.
#include "../tests/support/scripted_gateway.cpp"

namespace {

namespace asio = boost::asio;
using namespace vq_core::llm;
using vq_core::llm::providers::proxy::SseDecoder;

// A recorded answer: many small content deltas, a tool call spread over
// argument pieces, a usage chunk and the end marker.
std::string recorded_stream(std::size_t target_bytes) {
  std::string body;
  const std::string words[] = {"The ", "quick ", "brown ", "fox ", "jumps ", "over ", "the ", "lazy ", "dog. ", "Ünïcode "};
  std::size_t i = 0;
  while (body.size() < target_bytes) {
    body += fmt::format(
        R"(data: {{"id":"chatcmpl-9xyz","object":"chat.completion.chunk","created":1733990000,"model":"claude-sonnet-4",)"
        R"("choices":[{{"index":0,"delta":{{"content":"{}"}},"finish_reason":null}}]}})"
        "\n\n",
        words[i++ % 10]);
    if (i % 500 == 0) {
      body += R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\": \"src/main.cpp\", "}}]}}]})"
              "\n\n";
    }
  }
  body += R"(data: {"choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":900,"total_tokens":2100}})" "\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

void BM_StreamParser(benchmark::State& state) {
  const std::string body = recorded_stream(8 * 1024 * 1024);
  const std::size_t block = static_cast<std::size_t>(state.range(0));
  std::size_t items_seen = 0;
  for (auto _ : state) {
    SseDecoder decoder;
    std::deque<StreamItem> items;
    for (std::size_t at = 0; at < body.size(); at += block) {
      decoder.feed(std::string_view(body).substr(at, block), items);
      items_seen += items.size();
      items.clear();  // the reader takes them as they come
    }
    benchmark::DoNotOptimize(items_seen);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["stream_MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_StreamParser)->Arg(16 * 1024)->Arg(1024)->Unit(benchmark::kMillisecond);

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

using Clock = std::chrono::steady_clock;

// Time from sending the request to the first content piece, both ways.
void BM_TimeToFirstToken(benchmark::State& state) {
  vq_test::ScriptedGateway gateway;
  const std::string stream = recorded_stream(256 * 1024);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < stream.size(); at += 4096) pieces.push_back(stream.substr(at, 4096));
  auto reply = vq_test::GatewayReply::raw_sse(pieces);
  gateway.reply_for_model("bench-model", reply);

  auto client = providers::proxy::shared_http_client();
  providers::proxy::LiteLLMProxyProvider provider("sk-bench", gateway.base_url(), client);
  provider.set_prompt_dump(false);
  std::vector<ChatMessage> messages = {ChatMessage::system("You are terse."),
                                       {.role = "user", .content = MessageContent{"Say something."}}};
  ChatRequest request;
  request.messages = messages;
  request.temperature = 0.2;
  const std::string direct_body =
      providers::proxy::build_request_body(request, providers::proxy::prepare_messages(messages), "bench-model", true);

  asio::io_context io;
  double direct_total = 0, provider_total = 0;
  for (auto _ : state) {
    // Straight from the HTTP client: up to the first data line.
    auto start = Clock::now();
    run(io, [&]() -> asio::awaitable<int> {
      vq_infra::http_client::Request raw;
      raw.url = gateway.base_url() + "/chat/completions";
      raw.headers = {{"Authorization", "Bearer sk-bench"}, {"Content-Type", "application/json"}};
      raw.body = direct_body;
      raw.streaming = true;
      auto response = co_await client->send(std::move(raw));
      std::string seen;
      while (response && seen.find("\n\n") == std::string::npos) {
        auto piece = co_await response->next_piece();
        if (!piece || !*piece) break;
        seen += **piece;
      }
      co_return 0;
    }());
    auto direct = std::chrono::duration<double, std::micro>(Clock::now() - start).count();

    // Through the provider: up to the first content chunk.
    start = Clock::now();
    run(io, [&]() -> asio::awaitable<int> {
      auto stream = co_await provider.chat_stream(request, "bench-model");
      if (stream) (void)co_await stream->next();
      co_return 0;
    }());
    auto through_provider = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    direct_total += direct;
    provider_total += through_provider;
    state.SetIterationTime(through_provider / 1e6);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["direct_us"] = direct_total / n;
  state.counters["provider_us"] = provider_total / n;
  state.counters["added_us"] = (provider_total - direct_total) / n;
}
BENCHMARK(BM_TimeToFirstToken)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  // The provider logs every collected usage report at info: keep the
  // benchmark's own output readable.
  (void)vq_infra::log::init({.level = vq_infra::log::Level::Warn, .console_only = true});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
