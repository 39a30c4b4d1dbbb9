// The chat-socket stream relay against reading the same event stream
// directly: lines per second from a loopback SSE source served by the
// server's own HTTP layer. The relayed side turns every line into a chunk
// message (its own frame text) on the connection's reply queue, read by a
// consumer as the forwarder would; the direct side only splits the body into
// lines.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "infra/http_client/http_client.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/websocket/handler.h"
#include "../tests/support/run_async.h"

namespace {

namespace asio = boost::asio;
using namespace vq_server;

constexpr int kLines = 20'000;

// An SSE source on 127.0.0.1 serving kLines event lines per request.
class SseSource {
 public:
  SseSource() {
    http::Router router;
    router.get("/sse/stream/:id", [](http::Request&) -> asio::awaitable<http::Response> {
      http::Response r;
      r.headers.add("content-type", "text/event-stream");
      r.stream = [](http::StreamWriter& out) -> asio::awaitable<void> {
        const std::string line = "data: {\"type\":\"text\",\"content\":\"a line of an agent's answer, as streamed\"}\n\n";
        std::string batch;
        for (int i = 0; i < kLines; ++i) {
          batch += line;
          if (batch.size() > 16 * 1024 || i + 1 == kLines) {
            co_await out.write(batch);
            batch.clear();
          }
        }
      };
      co_return r;
    });
    server_ = std::make_unique<http::Server>(io_, std::make_shared<const http::Router>(std::move(router)));
    port_ = *server_->bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io_, server_->serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SseSource() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

SseSource& source() {
  static SseSource instance;
  return instance;
}

std::shared_ptr<vq_infra::http_client::HttpClient> client() {
  static auto instance = *vq_infra::http_client::HttpClient::create({.use_proxy = false});
  return instance;
}

asio::awaitable<int> read_directly(std::string url) {
  vq_infra::http_client::Request get;
  get.method = "GET";
  get.url = std::move(url);
  auto response = co_await client()->send(std::move(get));
  int lines = 0;
  std::string pending;
  for (;;) {
    auto piece = co_await response->next_piece();
    if (!piece || !*piece) break;
    pending += **piece;
    std::size_t start = 0;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      if (end > start) ++lines;
      start = end + 1;
    }
    pending.erase(0, start);
  }
  co_return lines;
}

asio::awaitable<int> consume(websocket::FrameReceiver frames) {
  int chunks = 0;
  for (;;) {
    auto frame = co_await frames.receive();
    if (!frame) co_return chunks;
    if (frame->type == "chat_stream_chunk") chunks += static_cast<int>(frame->message_count());
  }
}

asio::awaitable<int> relay(websocket::MessageHandler handler) {
  auto [sender, receiver] = websocket::make_frame_channel();
  websocket::WsMessage request{"chat_stream", "r1", "t1", 0, websocket::Json{{"connection_id", "bench"}}};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, websocket::handler::handle_chat_stream(std::move(handler), std::move(request), std::move(sender)),
                 asio::detached);
  co_return co_await consume(std::move(receiver));
}

void BM_SseDirect(benchmark::State& state) {
  const std::string url = "http://127.0.0.1:" + std::to_string(source().port()) + "/sse/stream/bench";
  for (auto _ : state) {
    if (vq_test::run_async(read_directly(url)) != kLines) state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_SseRelayed(benchmark::State& state) {
  auto handler = websocket::MessageHandler::for_port(source().port(), client());
  for (auto _ : state) {
    if (vq_test::run_async(relay(handler)) != kLines) state.SkipWithError("chunks lost");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

// Wall time: the direct reader's work runs mostly on the HTTP client's thread.
BENCHMARK(BM_SseDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SseRelayed)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
