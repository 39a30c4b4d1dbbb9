/*
 * Runs the router's streamed responses end to end. The Ticker fixture builds a router whose
 * handlers set Response::stream to coroutines that push body pieces through a StreamWriter. Each
 * test starts a TestServer on that router and talks to it either through the server's request
 * helper or through a raw Beast client. The /events and /flood producers count accepted writes in
 * a shared atomic, and /events fulfils a promise once the writer reports the client gone, so the
 * test thread can see how far the server-side producer got. The cases cover chunked framing, a
 * departed client, back-pressure, keep-alive, pipelined requests and a stated length.
 */
#include "server/http/router.h"
#include "support/test_server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace http = vq_server::http;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

// A stream that writes an event every 5 ms until the client goes away.
struct Ticker {
  // Incremented on the server's thread after each write that succeeds and read from the test
  // thread, so it must be atomic.
  std::atomic<int> written{0};
  // Fulfilled from the on_close callback; tests wait on its future with a time limit.
  std::promise<void> closed;
  // exchange returns the previous value, so only the first close notice calls set_value; a second
  // set_value on the same promise throws std::future_error.
  std::atomic<bool> close_seen{false};

  // Every handler captures this, so the Ticker must outlive any server built on this router; each
  // test declares the Ticker before the TestServer so it is destroyed after it.
  http::Router router() {
    http::Router r;
    r.get("/events", [this](http::Request&) -> asio::awaitable<http::Response> {
      http::Response resp;
      resp.headers.add("content-type", "text/event-stream");
      // The handler returns the head at once with no body of its own; this coroutine supplies the
      // body through the StreamWriter.
      resp.stream = [this](http::StreamWriter& out) -> asio::awaitable<void> {
        // Registered before the first write, so the callback is already in place however early the
        // client leaves.
        out.on_close([this] {
          if (!close_seen.exchange(true)) closed.set_value();
        });
        // The timer uses the coroutine's own executor, so the waits run on the same context as the
        // writes.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The loop runs only while the awaited write yields true, which lets the departed-client
        // test see the count stop; at one event per 5 ms it produces about 200 a second.
        while (co_await out.write("data: tick\n\n")) {
          ++written;
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
      };
      co_return resp;
    });
    r.get("/flood", [this](http::Request&) -> asio::awaitable<http::Response> {
      http::Response resp;
      resp.stream = [this](http::StreamWriter& out) -> asio::awaitable<void> {
        // One 64 KiB chunk per write, so the 1000-write bound checked by the back-pressure test is
        // about 64 MB of data.
        const std::string chunk(64 * 1024, 'x');
        while (co_await out.write(chunk)) ++written;
      };
      co_return resp;
    });
    r.get("/finite", [](http::Request&) -> asio::awaitable<http::Response> {
      http::Response resp;
      // The write results are ignored; returning after three writes is what ends the chunked body.
      resp.stream = [](http::StreamWriter& out) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) co_await out.write("event " + std::to_string(i) + "\n");
      };
      co_return resp;
    });
    // Three writes, each followed by 20 ms, keep the stream open for about 60 ms; the pipelining
    // test sends its second request 15 ms in, during that time.
    r.get("/slow", [](http::Request&) -> asio::awaitable<http::Response> {
      http::Response resp;
      resp.stream = [](http::StreamWriter& out) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 3; ++i) {
          co_await out.write("slow " + std::to_string(i) + "\n");
          timer.expires_after(20ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
      };
      co_return resp;
    });
    r.get("/sized", [](http::Request&) -> asio::awaitable<http::Response> {
      http::Response resp;
      // The stated length equals the single 4-byte write; the last test expects such an answer not
      // to keep the connection.
      resp.headers.add("content-length", "4");
      resp.stream = [](http::StreamWriter& out) -> asio::awaitable<void> { co_await out.write("data"); };
      co_return resp;
    });
    return r;
  }
};

using BeastResponse = beast::http::response<beast::http::string_body>;

// Sends GETs for `targets` on one connection, each after the previous one's
// head went out and `gap` passed, then reads the answers in order.
std::vector<BeastResponse> on_one_connection(std::uint16_t port, const std::vector<std::string>& targets,
                                             std::chrono::milliseconds gap = 0ms) {
  // A private io_context per call, used only synchronously, so the helper runs on the test thread
  // alone.
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect({asio::ip::make_address("127.0.0.1"), port});
  // All requests go out before any answer is read, so later ones arrive while earlier ones are
  // still being served.
  for (const auto& target : targets) {
    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, target, 11};
    beast::http::write(stream, req);
    std::this_thread::sleep_for(gap);
  }
  std::vector<BeastResponse> answers;
  // One buffer across all reads keeps bytes of a later answer that came in with an earlier one.
  beast::flat_buffer buffer;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    BeastResponse res;
    beast::error_code ec;
    // The error_code overload stops at a closed connection without throwing, so the caller sees
    // fewer answers than targets.
    beast::http::read(stream, buffer, res, ec);
    if (ec) break;
    answers.push_back(std::move(res));
  }
  return answers;
}

}  // namespace

TEST(Streaming, ChunkedBodyEndsWhenTheProducerReturns) {
  Ticker t;
  vq_test::TestServer server(t.router());
  auto r = server.request("GET", "/finite");
  EXPECT_EQ(r.status, 200u);
  // A stream with no stated length must be framed as chunked.
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, "event 0\nevent 1\nevent 2\n");
}

TEST(Streaming, AClientThatGoesAwayIsNoticedPromptly) {
  Ticker t;
  vq_test::TestServer server(t.router());
  {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/events", 11};
    beast::http::write(stream, req);
    char buf[256];
    // One read just proves the stream started; its contents are not checked.
    stream.socket().read_some(asio::buffer(buf));  // the head and the first events
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both);
  }
  ASSERT_EQ(t.closed.get_future().wait_for(5s), std::future_status::ready);
  const int after_close = t.written.load();
  std::this_thread::sleep_for(100ms);
  // One more write is allowed for a write already in progress when the close was noticed.
  EXPECT_LE(t.written.load(), after_close + 1) << "the producer kept writing after the client left";
}

TEST(Streaming, AReaderThatStopsReadingHoldsTheProducerBack) {
  Ticker t;
  vq_test::TestServer server(t.router());
  asio::io_context io;
  beast::tcp_stream stream(io);
  // The socket is opened before connect so the small receive buffer applies to this connection.
  stream.socket().open(asio::ip::tcp::v4());
  stream.socket().set_option(asio::socket_base::receive_buffer_size(4096));
  stream.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/flood", 11};
  beast::http::write(stream, req);
  // Never read: the socket buffers fill and each write waits, so the number of
  // events produced stays bounded by the buffers, not by time.
  std::this_thread::sleep_for(1500ms);
  const int first = t.written.load();
  // 1000 writes of 64 KiB would be about 64 MB.
  EXPECT_LT(first, 1000) << "64 MiB written to a reader that reads nothing";
  std::this_thread::sleep_for(1000ms);
  // Equality after another second shows the producer is blocked in its write, not merely slowed.
  EXPECT_EQ(t.written.load(), first) << "events kept piling up for a reader that reads nothing";
}

TEST(Streaming, AChunkedStreamKeepsTheConnectionForTheNextRequest) {
  Ticker t;
  vq_test::TestServer server(t.router());
  auto answers = on_one_connection(server.port(), {"/finite", "/finite"});
  // If the server closed after the first chunked stream, the second read fails and only one answer
  // comes back.
  ASSERT_EQ(answers.size(), 2u) << "the connection closed after the first stream";
  for (const auto& res : answers) {
    EXPECT_TRUE(res.keep_alive());
    EXPECT_EQ(res.body(), "event 0\nevent 1\nevent 2\n");
  }
}

TEST(Streaming, ARequestSentDuringAStreamIsServedAfterIt) {
  Ticker t;
  vq_test::TestServer server(t.router());
  // The second request arrives while the first stream is still being written.
  auto answers = on_one_connection(server.port(), {"/slow", "/finite"}, 15ms);
  ASSERT_EQ(answers.size(), 2u) << "the request sent during the stream was lost";
  EXPECT_EQ(answers[0].body(), "slow 0\nslow 1\nslow 2\n");
  EXPECT_EQ(answers[1].body(), "event 0\nevent 1\nevent 2\n");
}

TEST(Streaming, AStreamOfStatedLengthClosesTheConnection) {
  Ticker t;
  vq_test::TestServer server(t.router());
  auto answers = on_one_connection(server.port(), {"/sized"});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body(), "data");
  // Beast's keep_alive() is false when the answer says the connection closes.
  EXPECT_FALSE(answers[0].keep_alive());
}
