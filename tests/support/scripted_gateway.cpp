#include "scripted_gateway.h"  // beside this file: tests and benchmarks both build it

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <thread>

namespace vq_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // `ranges::equal` is false when the lengths differ, so only whole names compare equal,
    // ignoring case.
    if (std::ranges::equal(key, name, [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

// A single piece that is not chunked, so its Content-Length is the body size.
GatewayReply GatewayReply::json(int status, std::string body) {
  GatewayReply reply;
  reply.status = status;
  reply.pieces = {std::move(body)};
  return reply;
}

// For example, payloads {"a","b"} with `done` give three pieces: "data: a\n\n", "data: b\n\n" and
// "data: [DONE]\n\n".
GatewayReply GatewayReply::sse(const std::vector<std::string>& payloads, bool done) {
  std::vector<std::string> pieces;
  for (const auto& payload : payloads) pieces.push_back("data: " + payload + "\n\n");
  if (done) pieces.push_back("data: [DONE]\n\n");
  return raw_sse(std::move(pieces));
}

GatewayReply GatewayReply::raw_sse(std::vector<std::string> pieces) {
  GatewayReply reply;
  reply.content_type = "text/event-stream";
  reply.chunked = true;
  reply.pieces = std::move(pieces);
  return reply;
}

// Builds one streamed completion chunk whose only delta is `text`, with a null finish_reason.
// `ordered_json` keeps the keys in the order written.
std::string content_delta(std::string_view text, std::string_view model) {
  nlohmann::ordered_json chunk = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion.chunk"},
      {"model", model},
      {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}};
  return chunk.dump();
}

// A final chunk with an empty choices array. The total is the sum of the two counts, for example
// 10 and 5 give 15.
std::string usage_chunk(std::uint32_t prompt, std::uint32_t completion) {
  nlohmann::ordered_json chunk = {
      {"choices", nlohmann::ordered_json::array()},
      {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}}}};
  return chunk.dump();
}

struct ScriptedGateway::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::deque<GatewayReply> queue;
  std::map<std::string, GatewayReply> by_model;
  std::vector<RecordedRequest> requests;
  bool keep_requests = true;
  int connections = 0;

  ScriptedGateway::Handler handler;  // set before requests arrive

  // The handler runs without the mutex. The body is parsed with exceptions off, so invalid JSON
  // yields a non-object and falls through to the queue. A per-model reply is copied, so it answers
  // every request for that model, while a queued reply is moved out and used once.
  GatewayReply choose(const RecordedRequest& request) {
    if (handler) {
      if (auto reply = handler(request)) return std::move(*reply);
    }
    std::lock_guard lock(mutex);
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("model") && body["model"].is_string()) {
      auto it = by_model.find(body["model"].get<std::string>());
      if (it != by_model.end()) return it->second;
    }
    if (queue.empty()) return GatewayReply::json(500, R"({"error":{"message":"no scripted reply"}})");
    GatewayReply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  }
};

namespace {

// Other codes get the generic phrase "Status". Clients go by the number.
std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// A zero or negative delay returns at once without making a timer.
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Writes one reply; false when the connection must close afterwards.
asio::awaitable<bool> write_reply(tcp::socket& socket, const GatewayReply& reply) {
  co_await pause(reply.delay_before_headers);
  std::size_t total = 0;
  for (const auto& piece : reply.pieces) total += piece.size();
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", reply.status, reason(reply.status),
                                 reply.content_type);
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (reply.close_delimited) {
    head += "Connection: close\r\n";
  } else {
    // An announced length wins when set. Otherwise `cut_body` adds 100 to the real size, so 30
    // bytes of pieces are announced as "Content-Length: 130" and the connection closes after the
    // 30 bytes.
    head += fmt::format("Content-Length: {}\r\n", reply.announced_length.value_or(total + (reply.cut_body ? 100 : 0)));
  }
  head += "\r\n";
  co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
  for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
    if (i > 0) co_await pause(reply.delay_between_pieces);
    const auto& piece = reply.pieces[i];
    // A chunk is its size in hex, CRLF, the data and CRLF, so a 26-byte piece is framed as
    // "1a\r\n…\r\n".
    std::string framed = reply.chunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : piece;
    if (reply.chunked && piece.empty()) continue;  // an empty chunk would end the body
    co_await asio::async_write(socket, asio::buffer(framed), asio::use_awaitable);
  }
  // A body left short of what was announced ends the connection. For a chunked reply this also
  // means no terminating chunk is written.
  if (reply.cut_body || reply.close_delimited || reply.announced_length.value_or(total) > total) co_return false;
  // The zero-size chunk that ends the body is written only for a complete chunked reply.
  if (reply.chunked) co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), asio::use_awaitable);
  co_return true;
}

// Serves requests on one connection until a drop, a false result from `write_reply`, or a read
// error (the client closing shows up as an exception). `buffer` lives across requests, so bytes
// already read for the next request are kept.
asio::awaitable<void> serve(ScriptedGateway::State* state, tcp::socket socket) {
  beast::flat_buffer buffer;
  boost::system::error_code no_delay_error;
  socket.set_option(tcp::no_delay(true), no_delay_error);  // pieces leave at once
  try {
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
      auto& message = parser.get();
      RecordedRequest recorded;
      recorded.method = std::string(message.method_string());
      recorded.target = std::string(message.target());
      for (const auto& field : message) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = message.body();
      // The reply is chosen before the request is recorded, so a handler calling `requests()` does
      // not yet see the current request.
      GatewayReply reply = state->choose(recorded);
      {
        std::lock_guard lock(state->mutex);
        if (state->keep_requests) state->requests.push_back(std::move(recorded));
      }
      // No bytes are written, and the socket is shut down below.
      if (reply.drop_without_answer) break;
      if (!co_await write_reply(socket, reply)) break;
    }
  } catch (const std::exception&) {
    // The client went away; nothing to answer.
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Ends when accept fails, which happens once the destructor closes the acceptor. The count rises
// before the connection is served.
asio::awaitable<void> accept_loop(ScriptedGateway::State* state) {
  while (true) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(state->mutex);
      ++state->connections;
    }
    // Connections share the one-thread context, so their coroutines interleave rather than run in
    // parallel.
    asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

ScriptedGateway::ScriptedGateway() : state_(std::make_shared<State>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
  // The thread uses a raw pointer. `state_` keeps `State` alive until the destructor has joined.
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

ScriptedGateway::~ScriptedGateway() {
  // Stop listening first so a later connect to this port is refused.
  asio::post(state_->io, [state = state_.get()] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    state->io.stop();
  });
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t ScriptedGateway::port() const { return state_->acceptor.local_endpoint().port(); }

std::string ScriptedGateway::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

void ScriptedGateway::enqueue(GatewayReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(reply));
}

// Assigned without the mutex, and `choose` reads it on the gateway thread, so it is set before
// requests arrive.
void ScriptedGateway::respond_with(Handler handler) { state_->handler = std::move(handler); }

void ScriptedGateway::reply_for_model(const std::string& model, GatewayReply reply) {
  std::lock_guard lock(state_->mutex);
  // Replaces any earlier reply for the same model.
  state_->by_model[model] = std::move(reply);
}

std::vector<RecordedRequest> ScriptedGateway::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void ScriptedGateway::keep_requests(bool keep) {
  std::lock_guard lock(state_->mutex);
  // Requests recorded earlier stay. Only later ones are skipped while this is off.
  state_->keep_requests = keep;
}

int ScriptedGateway::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

}  // namespace vq_test
