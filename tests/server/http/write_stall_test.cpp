// Write time-outs measure lack of progress: a client that keeps reading,
// however slowly, gets the whole answer; one that stops reading is dropped.
#include "server/http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace http = vq_server::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Well above the kernel's own batching: a writer waiting on a full send
// buffer is woken only once a third of it has drained.
constexpr auto kStall = 500ms;
constexpr std::size_t kChunk = 64 * 1024;

http::Router routes(std::atomic<bool>& producer_stopped) {
  http::Router r;
  // A plain answer of ?mb= MiB, and the same as a chunked stream.
  auto size_of = [](const http::Request& req) { return std::stoul(req.query.substr(3)) * 1024 * 1024; };
  r.get("/plain", [size_of](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, std::string(size_of(req), 'p'));
  });
  r.get("/stream", [size_of, &producer_stopped](http::Request& req) -> asio::awaitable<http::Response> {
    http::Response resp;
    resp.stream = [total = size_of(req), &producer_stopped](http::StreamWriter& out) -> asio::awaitable<void> {
      const std::string chunk(kChunk, 's');
      for (std::size_t sent = 0; sent < total; sent += kChunk)
        if (!co_await out.write(chunk)) break;
      producer_stopped = true;
    };
    co_return resp;
  });
  return r;
}

struct StallServer {
  explicit StallServer(http::Router router)
      : server(io, std::make_shared<const http::Router>(std::move(router)),
               http::ServerOptions{.max_connections = 100, .write_stall_timeout = kStall}) {
    port = *server.bind({asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(io, server.serve(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~StallServer() {
    server.stop();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  http::Server server;
  std::uint16_t port = 0;
  std::thread thread;
};

// Asks for `target` with a small receive buffer, so the reader sets the pace;
// reads `chunk_size` bytes every `gap` (after an initial `first_pause`) until
// the server closes. Gives every byte received, head included.
std::size_t fetch_paced(std::uint16_t port, const std::string& target, std::chrono::milliseconds first_pause,
                        std::chrono::milliseconds gap) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(kChunk));
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::this_thread::sleep_for(first_pause);
  std::vector<char> buffer(kChunk);
  std::size_t total = 0;
  for (;;) {
    boost::system::error_code ec;
    total += socket.read_some(asio::buffer(buffer), ec);
    if (ec) return total;
    std::this_thread::sleep_for(gap);
  }
}

}  // namespace

TEST(WriteStall, SteadyReadersAreServedToTheEndAndSilentOnesDropped) {
  std::atomic<bool> producer_stopped{false};
  StallServer srv(routes(producer_stopped));
  struct Case {
    const char* target;
    std::size_t body;  // bytes
  };
  // 24 MiB outlast the kernel's buffers at this pace by more than the time-out.
  for (Case c : {Case{"/plain?mb=24", 24u << 20}, Case{"/stream?mb=24", 24u << 20}}) {
    SCOPED_TRACE(c.target);
    const auto start = std::chrono::steady_clock::now();
    const std::size_t slow = fetch_paced(srv.port, c.target, 0ms, 5ms);
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * kStall) << "the reader did not set the pace";
    EXPECT_GE(slow, c.body) << "a steady reader was cut off";
  }
  for (Case c : {Case{"/plain?mb=32", 32u << 20}, Case{"/stream?mb=32", 32u << 20}}) {
    SCOPED_TRACE(c.target);
    producer_stopped = false;
    const std::size_t silent = fetch_paced(srv.port, c.target, 4 * kStall, 0ms);
    EXPECT_LT(silent, c.body) << "a reader that read nothing was kept";
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!producer_stopped && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(producer_stopped) << "the stream's producer went on for a dropped reader";
}
