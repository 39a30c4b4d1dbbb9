#include "infra/http_client/http_client.h"
#include "infra/http_client/outbound_reactor.h"

#include "support/run_async.h"
#include "support/scripted_gateway.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cctype>
#include <optional>
#include <thread>

namespace vq_infra::http_client {
namespace {

namespace asio = boost::asio;
using vq_test::GatewayReply;
using vq_test::run_async;
using vq_test::ScriptedGateway;
using namespace std::chrono_literals;

std::shared_ptr<HttpClient> make_client(Options options = {}) {
  auto client = HttpClient::create(options);
  EXPECT_TRUE(client.has_value());
  return *client;
}

Request post(const ScriptedGateway& gateway, std::string body = "{}", bool streaming = false) {
  Request request;
  request.url = gateway.base_url() + "/chat/completions";
  request.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.streaming = streaming;
  return request;
}

struct Outcome {
  long status = 0;
  std::vector<std::string> pieces;
  std::optional<std::string> error;  // send or read error
};

asio::awaitable<Outcome> exchanged(HttpClient& client, Request request) {
  Outcome outcome;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    outcome.error = response.error().message;
    co_return outcome;
  }
  outcome.status = response->status();
  // Each piece's room is handed back for the next, as a line reader does.
  std::string spare;
  while (true) {
    auto piece = co_await response->next_piece(std::move(spare));
    if (!piece) {
      outcome.error = piece.error().message;
      break;
    }
    if (!*piece) break;
    outcome.pieces.push_back(**piece);
    spare = std::move(**piece);
  }
  co_return outcome;
}

Outcome exchange(HttpClient& client, Request request) { return run_async(exchanged(client, std::move(request))); }

std::string joined(const Outcome& outcome) {
  std::string all;
  for (const auto& piece : outcome.pieces) all += piece;
  return all;
}

TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheAnswer) {
  ScriptedGateway gateway;
  gateway.enqueue(GatewayReply::json(422, R"({"detail":"bad"})"));
  auto client = make_client();
  auto outcome = exchange(*client, post(gateway, R"({"b":1,"a":2})"));
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.status, 422);
  EXPECT_EQ(joined(outcome), R"({"detail":"bad"})");
  auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/chat/completions");
  EXPECT_EQ(requests[0].body, R"({"b":1,"a":2})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].header("Expect"));
}

TEST(HttpClient, ExposesTheAnswersHeaderFields) {
  ScriptedGateway gateway;
  auto reply = GatewayReply::json(200, "{}");
  reply.headers = {{"X-Request-Id", "  abc-1 "}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Empty", ""}};
  gateway.enqueue(reply);
  auto client = make_client();
  struct Seen {
    std::optional<Response> response;  // moved once, as callers do
    std::string body;
  };
  auto seen = run_async([&]() -> asio::awaitable<std::shared_ptr<Seen>> {
    auto out = std::make_shared<Seen>();
    auto sending = client->send(post(gateway));
    auto response = co_await std::move(sending);
    if (!response) co_return out;
    out->response.emplace(std::move(*response));
    auto body = co_await out->response->read_all();
    out->body = body.value_or("");
    co_return out;
  }());
  ASSERT_TRUE(seen->response);
  const Response& response = *seen->response;
  EXPECT_EQ(response.header("x-request-id"), "abc-1");
  EXPECT_EQ(response.header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response.header("Content-Length"), "2");
  EXPECT_EQ(response.header("Set-Cookie"), "a=1");  // the first of repeated fields
  EXPECT_EQ(response.header("X-Empty"), "");
  EXPECT_FALSE(response.header("X-Missing"));
  std::vector<std::string> cookies;
  for (const auto& [name, value] : response.headers())
    if (name == "Set-Cookie") cookies.push_back(value);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(seen->body, "{}");
}

TEST(HttpClient, PerRequestLimitsHeadersAndAddresses) {
  ScriptedGateway gateway;
  auto client = make_client();  // the client's own limit is five minutes

  auto slow = GatewayReply::json(200, "{}");
  slow.delay_before_headers = 2000ms;
  gateway.enqueue(slow);
  auto request = post(gateway);
  request.timeout = 200ms;
  EXPECT_TRUE(exchange(*client, request).error) << "the request's own limit holds";

  gateway.enqueue(GatewayReply::json(200, "{}"));
  request = post(gateway);
  request.headers = {};
  request.removed_headers = {"Content-Type"};
  EXPECT_EQ(exchange(*client, request).status, 200);
  EXPECT_FALSE(gateway.requests().back().header("Content-Type"));

  const auto before = gateway.requests().size();
  request = post(gateway);
  request.public_addresses_only = true;
  auto refused = exchange(*client, request);
  EXPECT_TRUE(refused.error);
  EXPECT_EQ(gateway.requests().size(), before) << "nothing reaches a loopback address";
}

TEST(HttpClient, PublicAddressesAreTheOnlyOnesCalledPublic) {
  auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return is_public_address(reinterpret_cast<sockaddr*>(&a));
  };
  auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return is_public_address(reinterpret_cast<sockaddr*>(&a));
  };
  for (const char* text : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.169.254",
                           "0.0.0.0", "100.64.0.1", "224.0.0.1", "255.255.255.255"})
    EXPECT_FALSE(v4(text)) << text;
  for (const char* text : {"8.8.8.8", "172.32.0.1", "93.184.216.34"}) EXPECT_TRUE(v4(text)) << text;
  for (const char* text : {"::1", "::", "fd00::1", "fe80::1", "ff02::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1"})
    EXPECT_FALSE(v6(text)) << text;
  for (const char* text : {"2001:4860:4860::8888", "::ffff:8.8.8.8"}) EXPECT_TRUE(v6(text)) << text;
}

TEST(HttpClient, ReusesTheConnectionForSequentialRequests) {
  ScriptedGateway gateway;
  for (int i = 0; i < 3; ++i) gateway.enqueue(GatewayReply::json(200, "{}"));
  auto client = make_client();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(*client, post(gateway)).status, 200);
  EXPECT_EQ(gateway.connections(), 1);
}

// More transfers at once than connections kept idle: each transfer's
// connection is still kept for the next request rather than closed and
// opened again.
TEST(HttpClient, ParallelTransfersReuseTheirConnections) {
  ScriptedGateway gateway;
  constexpr int kWorkers = 8;
  constexpr int kRounds = 10;
  auto reply = GatewayReply::json(200, "{}");
  reply.delay_before_headers = 20ms;
  for (int i = 0; i < kWorkers * kRounds; ++i) gateway.enqueue(reply);
  auto client = make_client({.max_idle_connections = 2});
  std::vector<std::thread> workers;
  std::atomic<int> answered{0};
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::this_thread::sleep_for(w * 3ms);  // staggered: others are in flight whenever one ends
      for (int r = 0; r < kRounds; ++r) answered += exchange(*client, post(gateway)).status == 200 ? 1 : 0;
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(answered.load(), kWorkers * kRounds);
  // Closing after each use opens one connection per request; a loaded
  // machine that staggers the workers further still reuses most of them.
  EXPECT_LE(gateway.connections(), kWorkers * kRounds / 2);
}

TEST(HttpClient, DeliversStreamedPiecesAsTheyArrive) {
  ScriptedGateway gateway;
  auto reply = GatewayReply::raw_sse({"data: a\n", "\ndata: b", "\n\n"});
  reply.delay_between_pieces = 20ms;
  gateway.enqueue(reply);
  auto client = make_client();
  auto outcome = exchange(*client, post(gateway, "{}", true));
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.pieces, (std::vector<std::string>{"data: a\n", "\ndata: b", "\n\n"}));
}

TEST(HttpClient, TransportFaultsAreErrors) {
  struct Case {
    const char* name;
    GatewayReply reply;
    bool fails_before_status;
  };
  GatewayReply cut = GatewayReply::json(200, R"({"partial":)");
  cut.cut_body = true;
  GatewayReply cut_stream = GatewayReply::raw_sse({"data: x\n\n"});
  cut_stream.cut_body = true;
  GatewayReply dropped;
  dropped.drop_without_answer = true;
  std::vector<Case> cases = {{"cut body", cut, false}, {"cut stream", cut_stream, false}, {"dropped", dropped, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGateway gateway;
    gateway.enqueue(c.reply);
    auto client = make_client();
    auto outcome = exchange(*client, post(gateway, "{}", c.reply.chunked));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.status == 0, c.fails_before_status);
  }
}

TEST(HttpClient, RefusedConnectionFailsTheSend) {
  std::string url;
  {
    ScriptedGateway gone;
    url = gone.base_url();
  }
  auto client = make_client();
  Request request;
  request.url = url + "/chat/completions";
  auto outcome = exchange(*client, request);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.status, 0);
}

TEST(HttpClient, HeaderValueWithLineBreakIsRefusedBeforeSending) {
  ScriptedGateway gateway;
  auto client = make_client();
  auto request = post(gateway);
  request.headers[0].second = "Bearer k\r\nX-Injected: 1";
  auto outcome = exchange(*client, request);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(gateway.requests().empty());
}

TEST(HttpClient, StreamsAreBoundedByIdleTimeAndPlainCallsByTotalTime) {
  Options options;
  options.total_timeout = 300ms;
  options.stream_idle_timeout = 300ms;
  auto client = make_client(options);

  // A stream that keeps delivering runs longer than either limit.
  ScriptedGateway gateway;
  auto steady = GatewayReply::raw_sse({"a", "b", "c", "d", "e", "f", "g"});
  steady.delay_between_pieces = 100ms;
  gateway.enqueue(steady);
  auto outcome = exchange(*client, post(gateway, "{}", true));
  EXPECT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(joined(outcome), "abcdefg");

  // A stream that goes silent is cut.
  auto silent = GatewayReply::raw_sse({"a", "b"});
  silent.delay_between_pieces = 1000ms;
  gateway.enqueue(silent);
  outcome = exchange(*client, post(gateway, "{}", true));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(joined(outcome), "a");

  // A slow first byte counts as silence too.
  auto slow_start = GatewayReply::raw_sse({"a"});
  slow_start.delay_before_headers = 1000ms;
  gateway.enqueue(slow_start);
  outcome = exchange(*client, post(gateway, "{}", true));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.status, 0);

  // A plain call is bounded as a whole even while data trickles in.
  auto trickle = GatewayReply::json(200, "");
  trickle.pieces = {"[", "1", ",", "2", ",", "3", "]"};
  trickle.delay_between_pieces = 100ms;
  gateway.enqueue(trickle);
  outcome = exchange(*client, post(gateway));
  EXPECT_TRUE(outcome.error);
}

TEST(HttpClient, CancellingTheWaitAbortsTheTransferAndTheClientGoesOn) {
  using namespace boost::asio::experimental::awaitable_operators;
  ScriptedGateway gateway;
  auto slow = GatewayReply::json(200, "{}");
  slow.delay_before_headers = 2000ms;
  gateway.enqueue(slow);
  gateway.enqueue(GatewayReply::json(200, "ok"));
  auto client = make_client();
  auto winner = run_async([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto result = co_await (client->send(post(gateway)) || timer.async_wait(asio::use_awaitable));
    co_return result.index();
  }());
  EXPECT_EQ(winner, 1u);
  auto outcome = exchange(*client, post(gateway));
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(joined(outcome), "ok");
}

TEST(HttpClient, ReaderSetsThePaceOfALargeBody) {
  ScriptedGateway gateway;
  std::vector<std::string> pieces(200, std::string(16 * 1024, 'x'));
  gateway.enqueue(GatewayReply::raw_sse(pieces));
  auto client = make_client();
  auto outcome = exchange(*client, post(gateway, "{}", true));
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(joined(outcome).size(), 200u * 16 * 1024);
}

// A whole body read after a first piece was taken and while the transfer
// waits, paused, for its slow reader: the rest arrives in order, complete,
// in the room the reader gave.
TEST(HttpClient, ReadAllTakesTheRestOfAPausedLargeBodyIntoTheGivenRoom) {
  ScriptedGateway gateway;
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 23);
  auto reply = GatewayReply::json(200, "");
  reply.pieces = {body.substr(0, 100 * 1024), body.substr(100 * 1024)};
  gateway.enqueue(reply);
  auto client = make_client();
  struct Read {
    std::string first, rest;
    bool in_room = false;
    std::optional<std::string> error;
  };
  auto read = run_async([&]() -> asio::awaitable<Read> {
    Read out;
    auto sending = client->send(post(gateway));
    auto response = co_await std::move(sending);
    if (!response) co_return Read{.error = response.error().message};
    auto first = co_await response->next_piece();
    if (first && *first) out.first = std::move(**first);
    // Long enough for the unread body to reach the client's limit.
    asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
    co_await pause.async_wait(asio::use_awaitable);
    std::string room;
    room.reserve(body.size());
    const char* given = room.data();
    auto rest = co_await response->read_all(std::move(room));
    if (!rest) co_return Read{.error = rest.error().message};
    out.in_room = rest->data() == given;
    out.rest = std::move(*rest);
    co_return out;
  }());
  ASSERT_FALSE(read.error) << *read.error;
  EXPECT_FALSE(read.first.empty());
  EXPECT_TRUE(read.first + read.rest == body);
  EXPECT_TRUE(read.in_room);
}

}  // namespace
}  // namespace vq_infra::http_client

namespace vq_infra::http_client {
namespace {

// Waits up to `limit` for the client to drive no transfer.
bool settles_to_zero(const HttpClient& client, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (client.transfers_in_flight() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HttpClient, CancellingAStreamedReadAtAnyPointAbortsItsTransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Empty pieces send nothing but keep their pause, so the reader also waits
  // before the first piece and before the end. The pauses are long enough
  // that a transfer left running would still be in the client when counted.
  const std::vector<std::string> pieces = {"", "a", "b", "c", ""};
  constexpr int kWaits = 4;  // before a, b, c and the end
  ScriptedGateway gateway;
  auto client = make_client();
  for (int point = 0; point < kWaits; ++point) {
    SCOPED_TRACE("cancelled after " + std::to_string(point) + " pieces");
    auto reply = GatewayReply::raw_sse(pieces);
    reply.delay_between_pieces = 400ms;
    gateway.enqueue(reply);
    // The response outlives the cancel: the cancel alone must end the transfer.
    std::optional<Response> kept;
    auto cancelled = run_async([&]() -> asio::awaitable<bool> {
      auto response = co_await client->send(post(gateway, "{}", true));
      if (!response) co_return false;
      kept.emplace(std::move(*response));
      for (int i = 0; i < point; ++i) {
        auto piece = co_await kept->next_piece();
        if (!piece || !*piece) co_return false;
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
      auto raced = co_await (kept->next_piece() || timer.async_wait(asio::use_awaitable));
      co_return raced.index() == 1;
    }());
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(settles_to_zero(*client, 200ms)) << client->transfers_in_flight() << " transfers left";
    if (kept) {
      auto after = run_async(kept->next_piece());
      EXPECT_TRUE(!after || !*after) << "a cancelled read gives no more pieces";
    }
  }
  gateway.enqueue(GatewayReply::json(200, "ok"));
  auto outcome = exchange(*client, post(gateway));
  EXPECT_EQ(joined(outcome), "ok");
  EXPECT_TRUE(settles_to_zero(*client, 1000ms));
}

// A reader that does not throw on cancellation and is cancelled while it is
// between two reads (no wait there to take the cancel) still stops at its
// next read or send, and the transfer is given up.
TEST(HttpClient, ACancelBetweenTwoWaitsStopsTheNextOne) {
  ScriptedGateway gateway;
  auto client = make_client();
  for (const bool before_send : {true, false}) {
    SCOPED_TRACE(before_send ? "cancelled before the send" : "cancelled between two reads");
    auto reply = GatewayReply::raw_sse({"a", "b"});
    reply.delay_between_pieces = 3000ms;
    if (!before_send) gateway.enqueue(reply);
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run_async([&]() -> asio::awaitable<std::string> {
      asio::cancellation_signal signal;
      auto reader = [&]() -> asio::awaitable<std::string> {
        co_await asio::this_coro::throw_if_cancelled(false);
        if (before_send) signal.emit(asio::cancellation_type::terminal);
        auto response = co_await client->send(post(gateway, "{}", true));
        if (!response) co_return "send: " + response.error().message;
        auto first = co_await response->next_piece();
        if (!first || !*first) co_return "no first piece";
        signal.emit(asio::cancellation_type::terminal);
        auto second = co_await response->next_piece();
        co_return second ? "a second piece" : "read: " + second.error().message;
      };
      auto ex = co_await asio::this_coro::executor;
      co_return co_await asio::co_spawn(ex, reader(), asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
    }());
    EXPECT_EQ(outcome, before_send ? "send: Operation canceled" : "read: Operation canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
    EXPECT_TRUE(settles_to_zero(*client, 1000ms)) << client->transfers_in_flight() << " transfers left";
  }
}

}  // namespace
}  // namespace vq_infra::http_client

namespace vq_infra::http_client {
namespace {

// A context run by one thread that said so, as the server runs its loops,
// with the reactor its connections wait on.
struct MarkedLoop {
  std::shared_ptr<OutboundReactor> reactor = OutboundReactor::start();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] {
    drive_transfers_on_this_thread(io, reactor);
    io.run();
  }};
  ~MarkedLoop() {
    guard.reset();
    io.stop();
    thread.join();
    reactor->halt();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
};

// Transfers driven on the caller's own loop: answers, streams, pooled
// connections and aborts work as on the client's loop threads, and the
// client outlives the loop (a transfer still reading when it ends included).
TEST(HttpClient, TransfersRunOnAMarkedCallingLoop) {
  using namespace boost::asio::experimental::awaitable_operators;
  ScriptedGateway gateway;
  auto client = make_client({.on_calling_loop = true});
  {
    MarkedLoop loop;
    for (int i = 0; i < 3; ++i) gateway.enqueue(GatewayReply::json(200, "ok"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(joined(loop.run(exchanged(*client, post(gateway)))), "ok");
    EXPECT_EQ(gateway.connections(), 1);
    // A host name is resolved and connected as an address is.
    gateway.enqueue(GatewayReply::json(200, "named"));
    auto named = post(gateway);
    named.url.replace(named.url.find("127.0.0.1"), 9, "localhost");
    EXPECT_EQ(joined(loop.run(exchanged(*client, named))), "named");
    // The reactor's thread waits; the caller goes on on its own loop.
    gateway.enqueue(GatewayReply::json(200, "ok"));
    EXPECT_TRUE(loop.run([&]() -> asio::awaitable<bool> {
      auto response = co_await client->send(post(gateway));
      co_return response && loop.io.get_executor().running_in_this_thread();
    }()));

    auto trickle = GatewayReply::raw_sse({"a", "b", "c"});
    trickle.delay_between_pieces = 20ms;
    gateway.enqueue(trickle);
    auto streamed = loop.run(exchanged(*client, post(gateway, "{}", true)));
    ASSERT_FALSE(streamed.error) << *streamed.error;
    EXPECT_EQ(joined(streamed), "abc");

    auto slow = GatewayReply::json(200, "{}");
    slow.delay_before_headers = 2000ms;
    gateway.enqueue(slow);
    auto cancelled = loop.run([&]() -> asio::awaitable<std::size_t> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
      auto raced = co_await (client->send(post(gateway)) || timer.async_wait(asio::use_awaitable));
      co_return raced.index();
    }());
    EXPECT_EQ(cancelled, 1u);
    EXPECT_TRUE(settles_to_zero(*client, 500ms)) << client->transfers_in_flight() << " transfers left";

    // A transfer still reading when its loop's context ends.
    auto endless = GatewayReply::raw_sse({"x", "y"});
    endless.delay_between_pieces = 5000ms;
    gateway.enqueue(endless);
    auto first = loop.run([&]() -> asio::awaitable<std::string> {
      auto response = co_await client->send(post(gateway, "{}", true));
      if (!response) co_return "";
      auto piece = co_await response->next_piece();
      auto reader = std::make_shared<Response>(std::move(*response));
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, [reader]() -> asio::awaitable<void> {
        while (true) {
          auto more = co_await reader->next_piece();
          if (!more || !*more) co_return;
        }
      }, asio::detached);
      co_return piece && *piece ? **piece : "";
    }());
    EXPECT_EQ(first, "x");
  }
  EXPECT_EQ(client->transfers_in_flight(), 0u);
  gateway.enqueue(GatewayReply::json(200, "after"));
  EXPECT_EQ(joined(exchange(*client, post(gateway))), "after");
}

}  // namespace
}  // namespace vq_infra::http_client

namespace vq_infra::http_client {
namespace {

// Times and byte counts differ from run to run; the words must not.
std::string without_numbers(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) out += c;
    else if (out.empty() || out.back() != '#') out += '#';
  }
  return out;
}

// A request larger than the socket's send buffer: written at once only in
// part, the rest waits for room. Both requests on the kept connection must
// arrive whole and in order.
TEST(HttpClient, PlainRequestsLargerThanTheSendBufferArriveWhole) {
  ScriptedGateway gateway;
  auto client = make_client({.on_calling_loop = true});
  MarkedLoop loop;
  const std::string first(8 * 1024 * 1024 + 3, 'a');
  const std::string second(8 * 1024 * 1024 + 5, 'b');
  for (int i = 0; i < 2; ++i) gateway.enqueue(GatewayReply::json(200, "ok"));
  EXPECT_EQ(joined(loop.run(exchanged(*client, post(gateway, first)))), "ok");
  EXPECT_EQ(joined(loop.run(exchanged(*client, post(gateway, second)))), "ok");
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].body == first) << requests[0].body.size() << " bytes";
  EXPECT_TRUE(requests[1].body == second) << requests[1].body.size() << " bytes";
  EXPECT_EQ(gateway.connections(), 1);
}

// POSTs sent from a marked loop, whole answers and streams, are carried
// without curl; a caller must not be able to tell: the same status, error
// text and (of a stream) pieces before the fault as curl gives for the same
// fault.
TEST(HttpClient, PlainCallsOnAMarkedLoopFailInCurlsWords) {
  Options options;
  options.total_timeout = 300ms;
  options.stream_idle_timeout = 300ms;
  auto via_curl = make_client(options);
  options.on_calling_loop = true;
  auto on_loop = make_client(options);
  MarkedLoop loop;

  GatewayReply dropped;
  dropped.drop_without_answer = true;
  GatewayReply cut = GatewayReply::json(200, R"({"partial":)");
  cut.announced_length = 20;
  GatewayReply cut_chunked = GatewayReply::json(200, R"({"partial":)");
  cut_chunked.chunked = true;
  cut_chunked.cut_body = true;
  GatewayReply silent = GatewayReply::json(200, "{}");
  silent.delay_before_headers = 1000ms;
  GatewayReply trickle = GatewayReply::json(200, "");
  trickle.pieces = {"[", "1", ",", "2", ",", "3", "]"};
  trickle.delay_between_pieces = 100ms;
  GatewayReply stream_cut = GatewayReply::raw_sse({"data: a\n\n", "data: b"});
  stream_cut.cut_body = true;
  GatewayReply stream_cut_short = GatewayReply::raw_sse({"data: a\n\n", "data: b"});
  stream_cut_short.chunked = false;
  stream_cut_short.announced_length = 40;
  GatewayReply stream_gap = GatewayReply::raw_sse({"data: a\n\n", "data: b\n\n"});
  stream_gap.delay_between_pieces = 1000ms;
  GatewayReply stream_slow_head = GatewayReply::raw_sse({"data: a\n\n"});
  stream_slow_head.delay_before_headers = 1000ms;
  struct Case {
    const char* name;
    std::optional<GatewayReply> reply;  // none: nothing listens
    bool streaming = false;
  };
  const std::vector<Case> cases = {{"dropped", dropped},
                                   {"cut body", cut},
                                   {"cut chunked body", cut_chunked},
                                   {"silent", silent},
                                   {"trickle", trickle},
                                   {"refused", std::nullopt},
                                   {"stream dropped", dropped, true},
                                   {"stream cut", stream_cut, true},
                                   {"stream shorter than announced", stream_cut_short, true},
                                   {"stream silent between pieces", stream_gap, true},
                                   {"stream silent before its head", stream_slow_head, true},
                                   {"stream refused", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gateway = std::make_unique<ScriptedGateway>();
    const auto url = gateway->base_url();
    if (c.reply) {
      gateway->enqueue(*c.reply);
      gateway->enqueue(*c.reply);
    } else {
      gateway.reset();
    }
    Request request;
    request.url = url + "/chat/completions";
    request.body = "{}";
    request.streaming = c.streaming;
    auto expected = exchange(*via_curl, request);
    auto outcome = loop.run(exchanged(*on_loop, request));
    ASSERT_TRUE(expected.error);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(without_numbers(*outcome.error), without_numbers(*expected.error));
    EXPECT_EQ(outcome.status, expected.status);
    // A whole answer's fault comes alone, without the part that came.
    if (c.streaming) {
      EXPECT_EQ(joined(outcome), joined(expected));
    }
  }
  EXPECT_EQ(on_loop->transfers_in_flight(), 0u);
}

// Streams sent from a marked loop: pieces come as the gateway sends them
// whatever frames the body, a reader taking its time between pieces is not
// a silent gateway, and a connection is kept for the next request only when
// its answer was read to the end (by the reader, or after it from what had
// arrived).
TEST(HttpClient, PlainStreamsComePieceByPieceAndKeepOnlyFinishedConnections) {
  using namespace boost::asio::experimental::awaitable_operators;
  Options options;
  options.on_calling_loop = true;
  options.stream_idle_timeout = 300ms;
  auto client = make_client(options);
  MarkedLoop loop;
  ScriptedGateway gateway;
  const std::vector<std::string> pieces = {"data: a\n", "\ndata: b", "\n\n"};
  struct Framing {
    const char* name;
    bool chunked;
    bool close_delimited;
  };
  // The connection of the first goes on to the second and the third; the
  // third's answer ends with the connection.
  for (const auto& framing : {Framing{"chunked", true, false}, Framing{"with length", false, false},
                              Framing{"ended by closing", false, true}}) {
    SCOPED_TRACE(framing.name);
    auto reply = GatewayReply::raw_sse(pieces);
    reply.chunked = framing.chunked;
    reply.close_delimited = framing.close_delimited;
    reply.delay_between_pieces = 50ms;
    gateway.enqueue(reply);
    auto outcome = loop.run(exchanged(*client, post(gateway, "{}", true)));
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(outcome.pieces, pieces);
    EXPECT_EQ(gateway.connections(), 1);
  }

  gateway.enqueue(GatewayReply::raw_sse({"a", "b", "c"}));
  auto slow_reader = loop.run([&]() -> asio::awaitable<std::string> {
    auto response = co_await client->send(post(gateway, "{}", true));
    if (!response) co_return "send: " + response.error().message;
    std::string all;
    while (true) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
      co_await pause.async_wait(asio::use_awaitable);
      auto piece = co_await response->next_piece();
      if (!piece) co_return "read: " + piece.error().message;
      if (!*piece) co_return all;
      all += **piece;
    }
  }());
  EXPECT_EQ(slow_reader, "abc");
  EXPECT_EQ(gateway.connections(), 2);

  // A reader that stops at the answer's last event, before the body's own
  // end has been read, once that end has arrived: the connection is kept.
  gateway.enqueue(GatewayReply::sse({"a"}));
  auto stopped = loop.run([&]() -> asio::awaitable<std::string> {
    auto response = co_await client->send(post(gateway, "{}", true));
    if (!response) co_return "send: " + response.error().message;
    std::string all;
    while (all.find("[DONE]") == std::string::npos) {
      auto piece = co_await response->next_piece();
      if (!piece || !*piece) co_return "ended before its last event";
      all += **piece;
    }
    asio::steady_timer settle(co_await asio::this_coro::executor, 100ms);
    co_await settle.async_wait(asio::use_awaitable);
    co_return all;
  }());
  EXPECT_EQ(stopped, "data: a\n\ndata: [DONE]\n\n");
  EXPECT_EQ(client->transfers_in_flight(), 0u);

  auto endless = GatewayReply::raw_sse({"x", "y"});
  endless.delay_between_pieces = 250ms;
  gateway.enqueue(endless);
  auto cancelled = loop.run([&]() -> asio::awaitable<std::string> {
    auto response = co_await client->send(post(gateway, "{}", true));
    if (!response) co_return "send: " + response.error().message;
    auto first = co_await response->next_piece();
    if (!first || !*first) co_return "no first piece";
    asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
    auto raced = co_await (response->next_piece() || timer.async_wait(asio::use_awaitable));
    if (raced.index() != 1) co_return "not cancelled";
    auto after = co_await response->next_piece();
    co_return after && !*after ? **first : "more after the cancel";
  }());
  EXPECT_EQ(cancelled, "x");
  EXPECT_EQ(client->transfers_in_flight(), 0u);
  gateway.enqueue(GatewayReply::sse({"ok"}));
  auto outcome = loop.run(exchanged(*client, post(gateway, "{}", true)));
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(gateway.connections(), 3) << "the cancelled stream's connection is not reused";
  EXPECT_EQ(client->transfers_in_flight(), 0u);
}

// Answers one request on each connection and closes it at once, as a
// gateway does with connections it lets idle no longer; connections after
// the first `answered` are closed without an answer.
struct ClosingServer {
  explicit ClosingServer(int answered) : answered(answered) {}
  ~ClosingServer() {
    stopping = true;
    asio::ip::tcp::socket poke(io);
    boost::system::error_code ignored;
    poke.connect(acceptor.local_endpoint(), ignored);
    thread.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/chat/completions";
  }
  void serve() {
    while (true) {
      asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec || stopping) return;
      const int number = ++connections;
      std::string got;
      while (!complete(got)) {
        char buffer[4096];
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        got.append(buffer, n);
      }
      if (!complete(got)) continue;
      {
        std::lock_guard lock(mutex);
        last_request = got;
      }
      ++requests;
      if (number <= answered) asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
    }
  }
  static bool complete(const std::string& got) {
    const auto end = got.find("\r\n\r\n");
    const auto length = got.find("Content-Length: ");
    if (end == std::string::npos || length == std::string::npos) return false;
    return got.size() >= end + 4 + std::stoul(got.substr(length + 16));
  }

  const int answered;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::string last_request;  // its bytes as they came; guarded by mutex
  std::thread thread{[this] { serve(); }};
};

// The head is written byte for byte as before: the request line, Host and
// Accept unless the caller gives them, the caller's fields in order, then the
// body's length.
TEST(HttpClient, APlainRequestIsWrittenByteForByte) {
  auto client = make_client({.on_calling_loop = true});
  MarkedLoop loop;
  ClosingServer server(2);
  const std::string authority = server.url().substr(7, server.url().find('/', 7) - 7);
  Request request;
  request.url = server.url() + "?v=1";
  request.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  request.body = R"({"a":1})";
  ASSERT_FALSE(loop.run(exchanged(*client, request)).error);
  {
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.last_request, "POST /chat/completions?v=1 HTTP/1.1\r\nHost: " + authority +
                                       "\r\nAccept: */*\r\nAuthorization: Bearer k\r\nContent-Type: "
                                       "application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  }
  request.url = "http://" + authority + "?v=2";
  request.headers = {{"accept", "text/plain"}, {"HOST", "model.example"}};
  request.body.clear();
  ASSERT_FALSE(loop.run(exchanged(*client, request)).error);
  std::lock_guard lock(server.mutex);
  EXPECT_EQ(server.last_request,
            "POST /?v=2 HTTP/1.1\r\naccept: text/plain\r\nHOST: model.example\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpClient, AKeptConnectionTheServerClosedIsReplacedOnce) {
  auto client = make_client({.on_calling_loop = true});
  MarkedLoop loop;
  Request request;
  request.body = "{}";
  {
    ClosingServer server(3);
    request.url = server.url();
    for (int i = 0; i < 3; ++i) {
      auto outcome = loop.run(exchanged(*client, request));
      ASSERT_FALSE(outcome.error) << *outcome.error;
      EXPECT_EQ(joined(outcome), "ok");
    }
    EXPECT_EQ(server.requests, 3) << "each request reached the server once";
    EXPECT_EQ(server.connections, 3);
  }
  {
    // The new connection fails too: that failure is the answer, with no
    // second retry.
    ClosingServer server(1);
    request.url = server.url();
    EXPECT_EQ(joined(loop.run(exchanged(*client, request))), "ok");
    auto outcome = loop.run(exchanged(*client, request));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, "Empty reply from server");
    EXPECT_EQ(server.requests, 2);
    EXPECT_EQ(server.connections, 2);
  }
  EXPECT_EQ(client->transfers_in_flight(), 0u);
}

// A gateway that answers as Python's http.server does: the status and header
// fields in one write, the body in a second, Nagle's algorithm on, over one
// kept connection. Nagle holds the body until the head is acknowledged; the
// gateway records how long each head waited for that.
struct TwoWriteGateway {
  // `ack_waits` gets one entry per answer; read it once the gateway is gone.
  TwoWriteGateway(int answers, std::vector<std::chrono::steady_clock::duration>& ack_waits)
      : ack_waits(ack_waits), thread([this, answers] { serve(answers); }) {}
  ~TwoWriteGateway() { thread.join(); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/chat/completions";
  }
  void serve(int answers) {
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return;
    socket.set_option(asio::ip::tcp::no_delay(false), ec);
    const std::string body = R"({"choices":[{"message":{"content":"ok"}}]})";
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    for (int i = 0; i < answers; ++i) {
      std::string got;
      while (!ClosingServer::complete(got)) {
        char buffer[4096];
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (ec) return;
        got.append(buffer, n);
      }
      asio::write(socket, asio::buffer(head), ec);
      const auto written = std::chrono::steady_clock::now();
      // Until the head is acknowledged, or well past the delayed ACK's time.
      while (std::chrono::steady_clock::now() - written < 500ms) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_unacked == 0)
          break;
        std::this_thread::sleep_for(100us);
      }
      ack_waits.push_back(std::chrono::steady_clock::now() - written);
      asio::write(socket, asio::buffer(body), ec);
    }
  }

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::chrono::steady_clock::duration>& ack_waits;
  std::thread thread;
};

// Against such a gateway each call would wait out the client's delayed ACK
// (some 40 ms on Linux) between the head and the body. The client
// acknowledges at once: the median wait over many calls on one connection
// stays far below that.
TEST(HttpClient, AnAnswerWrittenInTwoPiecesIsNotHeldByADelayedAck) {
  constexpr int kCalls = 15;
  auto client = make_client({.on_calling_loop = true});
  std::vector<std::chrono::steady_clock::duration> waits;
  {
    MarkedLoop loop;
    TwoWriteGateway gateway(kCalls, waits);
    Request request;
    request.url = gateway.url();
    request.body = R"({"model":"m"})";
    for (int i = 0; i < kCalls; ++i) {
      auto outcome = loop.run(exchanged(*client, request));
      ASSERT_FALSE(outcome.error) << *outcome.error;
      EXPECT_EQ(joined(outcome), R"({"choices":[{"message":{"content":"ok"}}]})");
    }
  }
  ASSERT_EQ(waits.size(), static_cast<std::size_t>(kCalls));
  std::sort(waits.begin(), waits.end());
  EXPECT_LT(waits[kCalls / 2], 20ms) << "median wait for the ACK of the head: "
                                     << std::chrono::duration_cast<std::chrono::microseconds>(waits[kCalls / 2]).count()
                                     << " us";
}

}  // namespace
}  // namespace vq_infra::http_client
