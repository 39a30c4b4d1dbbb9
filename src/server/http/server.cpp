#include "server/http/server.h"

#include "infra/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace vq_server::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTimeout = 120s;        // waiting for the next request head
constexpr auto kBodyTimeout = 300s;        // reading a large upload
constexpr auto kWriteStallTimeout = 60s;   // one response write making no progress
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr const char* kTarget = "vq_server::http";

auto redirect(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// One connection, tracked so that stop() can close it when idle.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  std::atomic<bool> idle{true};
  std::string remote;  // "address:port", read once
};

class ChunkWriter final : public StreamWriter {
 public:
  // `framed` false: the response announced its length, the bytes go out as they are.
  ChunkWriter(beast::tcp_stream& stream, bool framed) : stream_(stream), framed_(framed) {}

  asio::awaitable<bool> write(std::string_view chunk) override {
    if (closed_) co_return false;
    if (chunk.empty()) co_return true;  // an empty chunk would end the body
    beast::error_code ec;
    stream_.expires_after(kWriteStallTimeout);
    if (framed_)
      co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(chunk)), redirect(ec));
    else
      co_await asio::async_write(stream_, asio::buffer(chunk), redirect(ec));
    stream_.expires_never();
    if (ec) mark_closed();
    co_return !closed_;
  }
  bool closed() const override { return closed_; }
  void on_close(std::function<void()> fn) override {
    if (closed_) {
      fn();
      return;
    }
    callbacks_.push_back(std::move(fn));
  }
  void mark_closed() {
    if (closed_) return;
    closed_ = true;
    auto callbacks = std::move(callbacks_);
    for (auto& fn : callbacks) fn();
  }

 private:
  beast::tcp_stream& stream_;
  bool framed_;
  bool closed_ = false;
  std::vector<std::function<void()>> callbacks_;
};

class ServerWebSocket final : public WebSocket,
                              public std::enable_shared_from_this<ServerWebSocket> {
 public:
  explicit ServerWebSocket(beast::tcp_stream stream) : ws_(std::move(stream)) {}

  websocket::stream<beast::tcp_stream>& raw() { return ws_; }

  asio::awaitable<std::optional<Message>> read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    co_await ws_.async_read(buffer, redirect(ec));
    if (ec) {
      closed_ = true;
      co_return std::nullopt;
    }
    co_return Message{beast::buffers_to_string(buffer.data()), !ws_.got_text()};
  }
  asio::awaitable<bool> send_text(std::string text) override { return send(std::move(text), false); }
  asio::awaitable<bool> send_binary(std::string data) override { return send(std::move(data), true); }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    if (closed_) co_return;
    closed_ = true;
    beast::error_code ec;
    co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), redirect(ec));
  }
  asio::any_io_executor executor() const override {
    return const_cast<ServerWebSocket*>(this)->ws_.get_executor();
  }

 private:
  // Writes are queued and written by whichever caller found the queue idle,
  // so concurrent senders never overlap two writes on the socket.
  asio::awaitable<bool> send(std::string data, bool binary) {
    if (closed_) co_return false;
    queue_.push_back({std::move(data), binary});
    if (writing_) co_return true;
    writing_ = true;
    auto self = shared_from_this();
    while (!queue_.empty() && !closed_) {
      auto msg = std::move(queue_.front());
      queue_.pop_front();
      ws_.binary(msg.binary);
      beast::error_code ec;
      co_await ws_.async_write(asio::buffer(msg.data), redirect(ec));
      if (ec) closed_ = true;
    }
    writing_ = false;
    co_return !closed_;
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<Message> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

Request make_request(const bhttp::request_header<>& head, const std::string& remote) {
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& field : head) req.headers.add(std::string(field.name_string()), std::string(field.value()));
  req.remote_address = remote;
  return req;
}

template <class Message>
void copy_headers(const Response& resp, Message& msg) {
  for (const auto& [name, value] : resp.headers.fields()) msg.insert(name, value);
}

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, std::shared_ptr<const Router> r)
      : io(io), router(std::move(r)), acceptor(asio::make_strand(io)) {}

  asio::io_context& io;
  std::shared_ptr<const Router> router;
  // Connections are spread over single-threaded contexts, one per processor:
  // a connection's work never contends for one shared scheduler queue.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> loop_guards;
  std::vector<std::thread> loop_threads;
  std::size_t next_loop = 0;
  tcp::acceptor acceptor;
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards connections
  std::list<std::weak_ptr<Connection>> connections;
  std::size_t open_connections = 0;
  std::unique_ptr<asio::steady_timer> drained;  // fires when the last connection closes

  asio::awaitable<void> session(std::shared_ptr<Connection> conn);
  asio::awaitable<bool> handle_one(const std::shared_ptr<Connection>& conn_ptr,
                                   beast::flat_buffer& buffer);
  asio::awaitable<void> write_stream(std::shared_ptr<Connection> conn, Response& resp, Request& req);
  void close_idle();
};

Server::Server(asio::io_context& io, std::shared_ptr<const Router> router)
    : state_(std::make_shared<State>(io, std::move(router))) {
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    auto& loop = state_->loops.emplace_back(std::make_unique<asio::io_context>(1));
    state_->loop_guards.emplace_back(loop->get_executor());
    state_->loop_threads.emplace_back([ctx = loop.get()] { ctx->run(); });
  }
}

Server::~Server() {
  for (auto& guard : state_->loop_guards) guard.reset();
  for (auto& loop : state_->loops) loop->stop();
  for (auto& t : state_->loop_threads) t.join();
  // Destroying the loops destroys the suspended connection coroutines, which
  // hold the state: without this they would keep each other alive.
  state_->loop_guards.clear();
  state_->loops.clear();
}

std::expected<std::uint16_t, std::string> Server::bind(const tcp::endpoint& endpoint) {
  beast::error_code ec;
  auto& acc = state_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  auto local = acc.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  return local.port();
}

void Server::stop() {
  auto state = state_;
  state->stopping = true;
  asio::post(state->acceptor.get_executor(), [state] {
    beast::error_code ec;
    state->acceptor.close(ec);
  });
  state->close_idle();
}

void Server::State::close_idle() {
  std::lock_guard lock(mutex);
  for (auto& weak : connections) {
    auto conn = weak.lock();
    if (!conn) continue;
    // Checked again on the connection's strand: it may have become busy meanwhile.
    asio::post(conn->stream.get_executor(), [conn] {
      beast::error_code ec;
      if (conn->idle) conn->stream.socket().cancel(ec);
    });
  }
}

asio::awaitable<void> Server::serve() {
  auto state = state_;
  state->drained = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
  state->drained->expires_at(asio::steady_timer::time_point::max());
  while (!state->stopping) {
    beast::error_code ec;
    tcp::socket socket(state->loops[state->next_loop++ % state->loops.size()]->get_executor());
    co_await state->acceptor.async_accept(socket, redirect(ec));
    if (ec) {
      if (state->stopping || ec == asio::error::operation_aborted) break;
      VQ_WARN(kTarget, "accept failed: {}", ec.message());
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(socket));
    if (auto remote = conn->stream.socket().remote_endpoint(ec); !ec)
      conn->remote = remote.address().to_string() + ":" + std::to_string(remote.port());
    {
      std::lock_guard lock(state->mutex);
      std::erase_if(state->connections, [](auto& w) { return w.expired(); });
      state->connections.push_back(conn);
      ++state->open_connections;
    }
    asio::co_spawn(conn->stream.get_executor(), state->session(conn), asio::detached);
  }
  // Drain: wait until every connection has closed.
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->open_connections == 0) break;
    }
    state->close_idle();
    beast::error_code ec;
    state->drained->expires_after(20ms);
    co_await state->drained->async_wait(redirect(ec));
  }
}

asio::awaitable<void> Server::State::session(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  try {
    while (!stopping) {
      if (!co_await handle_one(conn, buffer)) break;
    }
  } catch (const std::exception& e) {
    VQ_ERROR(kTarget, "connection failed: {}", e.what());
  }
  beast::error_code ec;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  conn->stream.close();
  std::lock_guard lock(mutex);
  --open_connections;
}

// Reads one request and writes its response; false when the connection must close.
asio::awaitable<bool> Server::State::handle_one(const std::shared_ptr<Connection>& conn_ptr,
                                                beast::flat_buffer& buffer) {
  Connection& conn = *conn_ptr;
  beast::error_code ec;
  bhttp::request_parser<bhttp::empty_body> head_parser;
  head_parser.header_limit(kHeaderLimit);
  head_parser.body_limit(boost::none);  // the matched route sets the real limit
  conn.idle = true;
  if (stopping) co_return false;
  conn.stream.expires_after(kIdleTimeout);
  co_await bhttp::async_read_header(conn.stream, buffer, head_parser, redirect(ec));
  conn.idle = false;
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      bhttp::response<bhttp::string_body> res{bhttp::status::request_header_fields_too_large, 11};
      res.keep_alive(false);
      res.prepare_payload();
      co_await bhttp::async_write(conn.stream, res, redirect(ec));
    } else if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
               ec != beast::error::timeout && ec != asio::error::connection_reset &&
               ec != asio::error::eof) {
      bhttp::response<bhttp::string_body> res{bhttp::status::bad_request, 11};
      res.keep_alive(false);
      res.prepare_payload();
      co_await bhttp::async_write(conn.stream, res, redirect(ec));
    }
    co_return false;
  }

  const auto& head = head_parser.get();
  Request req = make_request(head, conn.remote);
  req.executor = conn.stream.get_executor();
  auto match = router->match(req.method, req.path);
  req.params = std::move(match.params);

  const bool upgrade = websocket::is_upgrade(head);
  const auto declared_length = head_parser.content_length();
  bhttp::request_parser<bhttp::string_body> body_parser(std::move(head_parser));
  body_parser.body_limit(match.body_limit);
  if (declared_length && *declared_length > match.body_limit) {
    // Refused before reading: the rest of the body is never buffered.
    req.body_status = BodyStatus::TooLarge;
  } else if (!body_parser.is_done()) {
    conn.stream.expires_after(kBodyTimeout);
    co_await bhttp::async_read(conn.stream, buffer, body_parser, redirect(ec));
    if (ec == bhttp::error::body_limit) {
      req.body_status = BodyStatus::TooLarge;
    } else if (ec) {
      req.body_status = BodyStatus::ReadFailed;
    } else {
      req.body = std::move(body_parser.get().body());
    }
  }
  conn.stream.expires_never();
  const bool keep_alive = body_parser.get().keep_alive() && req.body_status == BodyStatus::Complete;

  Response resp;
  try {
    resp = co_await (*match.handler)(req);
  } catch (const std::exception& e) {
    VQ_ERROR(kTarget, "handler for {} {} failed: {}", req.method, req.target, e.what());
    resp = Response::text(500, "Internal Server Error");
  }

  if (upgrade && resp.websocket) {
    auto ws = std::make_shared<ServerWebSocket>(std::move(conn.stream));
    ws->raw().set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // One frame per message: cut into 4 KiB frames, a large message costs a
    // socket write per frame here and a reassembly in the client.
    ws->raw().auto_fragment(false);
    co_await ws->raw().async_accept(body_parser.get(), redirect(ec));
    if (!ec) co_await resp.websocket(ws);
    co_return false;
  }

  if (resp.stream) {
    co_await write_stream(conn_ptr, resp, req);
    co_return false;
  }

  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), 11};
  copy_headers(resp, res);
  res.keep_alive(keep_alive && !stopping);
  res.body() = std::move(resp.body);
  res.prepare_payload();
  conn.stream.expires_after(kWriteStallTimeout);
  if (req.method == "HEAD") {
    bhttp::response_serializer<bhttp::string_body> sr(res);
    co_await bhttp::async_write_header(conn.stream, sr, redirect(ec));
  } else {
    co_await bhttp::async_write(conn.stream, res, redirect(ec));
  }
  conn.stream.expires_never();
  co_return !ec && res.keep_alive();
}

asio::awaitable<void> Server::State::write_stream(std::shared_ptr<Connection> conn, Response& resp,
                                                  Request& req) {
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(resp.status), 11};
  copy_headers(resp, res);
  res.keep_alive(false);
  // A stream that states its length (a file download) is sent as is; any other is chunked.
  const bool framed = !resp.headers.contains("content-length");
  if (framed) res.chunked(true);  // chunked(false) would drop the stated length
  beast::error_code ec;
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  conn->stream.expires_after(kWriteStallTimeout);
  co_await bhttp::async_write_header(conn->stream, sr, redirect(ec));
  conn->stream.expires_never();
  if (ec || req.method == "HEAD") co_return;

  auto writer = std::make_shared<ChunkWriter>(conn->stream, framed);
  auto watching = std::make_shared<bool>(true);
  // Watch the read side: a client that goes away shows up as EOF or an error.
  // The watcher owns what it touches, so it may outlive this frame.
  asio::co_spawn(
      conn->stream.get_executor(),
      [conn, writer, watching]() -> asio::awaitable<void> {
        char scratch[512];
        for (;;) {
          beast::error_code rec;
          co_await conn->stream.socket().async_read_some(asio::buffer(scratch), redirect(rec));
          if (!*watching) co_return;
          if (rec) {
            writer->mark_closed();
            co_return;
          }
        }
      },
      asio::detached);

  co_await resp.stream(*writer);
  if (!writer->closed() && framed) {
    conn->stream.expires_after(kWriteStallTimeout);
    co_await asio::async_write(conn->stream, bhttp::make_chunk_last(), redirect(ec));
    conn->stream.expires_never();
  }
  *watching = false;
  writer->mark_closed();
  conn->stream.socket().cancel(ec);
}

}  // namespace vq_server::http
