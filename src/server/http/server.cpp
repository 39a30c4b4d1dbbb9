#include "server/http/server.h"

#include "infra/async/blocking.h"
#include "infra/http_client/http_client.h"
#include "infra/http_client/outbound_reactor.h"
#include "infra/log/log.h"
#include "infra/platform/memory_trim.h"
#include "infra/platform/processors.h"
#include "infra/process/secret_settings.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <list>
#include <malloc.h>
#include <mutex>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/resource.h>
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
constexpr auto kLingerTimeout = 2s;        // draining a refused body before closing
constexpr auto kHangupPoll = 250ms;        // looking for the close of a client that sent ahead
constexpr std::size_t kLingerBytes = 64u << 20;
constexpr std::size_t kHeaderLimit = 64 * 1024;
// An exchange that moved this much leaves freed memory the allocator keeps
// unless asked to give it back.
constexpr std::size_t kLargeExchange = 1024 * 1024;
constexpr auto kAcceptBackoffFirst = 10ms;
constexpr auto kAcceptBackoffMax = 1s;
constexpr std::size_t kWebSocketMessageMax = 64 * 1024 * 1024;  // messages up to 64 MiB, as clients expect
constexpr const char* kTarget = "vq_server::http";

auto redirect(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bool would_block(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Connection sockets do not block (set at accept): the writes below first
// hand the socket what it takes at once, and only what is left waits, with
// its stall timer. Nearly every answer fits the send buffer, so it goes out
// without arming a timer and without a completion to run later.

// Writes what the socket takes of `rest` now; `ec` holds a fault, not a full buffer.
template <class Buffers>
void write_ready(beast::tcp_stream& stream, beast::buffers_suffix<Buffers>& rest, beast::error_code& ec) {
  while (beast::buffer_bytes(rest) > 0) {
    const std::size_t n = stream.socket().write_some(rest, ec);
    if (ec) break;
    rest.consume(n);
  }
  if (would_block(ec)) ec = {};
}

// The same for a response through its serializer (head only when `head_only`).
template <class Serializer>
void write_message_ready(beast::tcp_stream& stream, Serializer& sr, bool head_only, beast::error_code& ec) {
  while (!(head_only ? sr.is_header_done() : sr.is_done())) {
    bhttp::write_some(stream.socket(), sr, ec);
    if (ec) break;
  }
  if (would_block(ec)) ec = {};
}

// Writes every byte of `buffers`, allowing `stall` between two writes that
// moved something: a slow reader is served, one that takes nothing is dropped.
template <class Buffers>
asio::awaitable<beast::error_code> write_with_progress(beast::tcp_stream& stream, const Buffers& buffers,
                                                      std::chrono::milliseconds stall) {
  beast::buffers_suffix<Buffers> rest(buffers);
  beast::error_code ec;
  write_ready(stream, rest, ec);
  if (ec || beast::buffer_bytes(rest) == 0) co_return ec;
  while (beast::buffer_bytes(rest) > 0) {
    stream.expires_after(stall);
    const std::size_t n = co_await stream.async_write_some(rest, redirect(ec));
    if (ec) break;
    rest.consume(n);
  }
  stream.expires_never();
  co_return ec;
}

// The same for a response through its serializer (head only when `head_only`).
template <class Serializer>
asio::awaitable<beast::error_code> write_message_with_progress(beast::tcp_stream& stream, Serializer& sr,
                                                              std::chrono::milliseconds stall, bool head_only) {
  beast::error_code ec;
  write_message_ready(stream, sr, head_only, ec);
  if (ec) co_return ec;
  while (!(head_only ? sr.is_header_done() : sr.is_done())) {
    stream.expires_after(stall);
    co_await bhttp::async_write_some(stream, sr, redirect(ec));
    if (ec) break;
  }
  stream.expires_never();
  co_return ec;
}

// Feeds the bytes already read to `parser`: a body that came with its head
// is taken without a timed read and the completion that read would post.
// `ec` holds a fault of the message; a part still to come is none.
template <class Parser>
void parse_buffered(Parser& parser, beast::flat_buffer& buffer, beast::error_code& ec) {
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || used == 0) return;
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A request with Transfer-Encoding is framed only when the last coding (over
// every such field) is "chunked"; any other body has no end the server could
// find, so its bytes must not be read as the next request.
bool unframed_transfer_encoding(const bhttp::request_header<>& head) {
  std::string_view last;
  bool present = false;
  for (const auto& field : head) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    present = true;
    std::string_view value = field.value();
    for (std::size_t start = 0; start <= value.size();) {
      auto comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      if (auto coding = trim(value.substr(start, comma - start)); !coding.empty()) last = coding;
      start = comma + 1;
    }
  }
  return present && !iequals(last, "chunked");
}

bool expects_continue(const bhttp::request_header<>& head) {
  auto it = head.find(bhttp::field::expect);
  return it != head.end() && iequals(trim(it->value()), "100-continue");
}

// "http://host:port/path?q" -> authority "host:port", target "/path?q".
// Anything not in absolute form comes back with no authority.
std::pair<std::optional<std::string>, std::string> split_absolute_form(std::string_view target) {
  auto scheme_end = target.find("://");
  if (target.empty() || target.front() == '/' || scheme_end == std::string_view::npos) return {std::nullopt, std::string(target)};
  auto scheme = target.substr(0, scheme_end);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return {std::nullopt, std::string(target)};
  auto rest = target.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?");
  std::string authority(rest.substr(0, path_start));
  std::string origin_form = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (origin_form.front() == '?') origin_form.insert(0, "/");
  return {std::move(authority), std::move(origin_form)};
}

// A plain answer the server gives on its own, closing the connection.
asio::awaitable<void> refuse(beast::tcp_stream& stream, bhttp::status status, std::chrono::milliseconds stall) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.keep_alive(false);
  res.prepare_payload();
  bhttp::response_serializer<bhttp::string_body> sr(res);
  co_await write_message_with_progress(stream, sr, stall, false);
}

struct Connection;

// The callbacks waiting for one handler's client to go away.
struct HandlerWatch {
  bool watching = true;
  bool closed = false;
  std::vector<std::function<void()>> callbacks;
  void mark_closed() {
    if (closed) return;
    closed = true;
    auto waiting = std::move(callbacks);
    for (auto& fn : waiting) fn();
  }
};

template <class Watcher>
void watch_for_departure(std::shared_ptr<Connection> conn, std::shared_ptr<Watcher> watcher);

// One connection, tracked so that stop() can close it when idle.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  std::atomic<bool> idle{true};
  std::string remote;  // "address:port", read once
  bool large_exchange = false;  // the last exchange moved kLargeExchange bytes or more
  bool unread_body = false;     // a refused body may still be arriving
  // The running handler's watch, made on its first wish to know: most
  // handlers never ask, and pay nothing.
  std::shared_ptr<HandlerWatch> handler_watch;

  // The handler has answered: its watch ends, and the wait on the socket
  // with it (nothing else waits on the socket between handler and answer).
  // True when the client was seen leaving meanwhile.
  bool end_handler_watch() {
    auto watch = std::exchange(handler_watch, nullptr);
    if (!watch) return false;
    watch->watching = false;
    watch->callbacks.clear();
    beast::error_code ignored;
    stream.socket().cancel(ignored);
    return watch->closed;
  }
};

// What a handler sees of its connection's departure; lives as long as the
// exchange.
class HandlerDeparture final : public Departure {
 public:
  explicit HandlerDeparture(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  void on_departure(std::function<void()> fn) override {
    auto& watch = conn_->handler_watch;
    if (!watch) {
      watch = std::make_shared<HandlerWatch>();
      watch_for_departure(conn_, watch);
    }
    if (watch->closed) {
      fn();
      return;
    }
    watch->callbacks.push_back(std::move(fn));
  }

 private:
  std::shared_ptr<Connection> conn_;
};

class ChunkWriter final : public StreamWriter {
 public:
  // `framed` false: the response announced its length, the bytes go out as they are.
  ChunkWriter(beast::tcp_stream& stream, bool framed, std::chrono::milliseconds stall)
      : stream_(stream), framed_(framed), stall_(stall) {}

  asio::awaitable<bool> write(std::string_view chunk) override {
    if (closed_) co_return false;
    if (chunk.empty()) co_return true;  // an empty chunk would end the body
    beast::error_code ec;
    // Named, not temporaries in the co_await: g++ 12 destroys those twice.
    if (framed_) {
      const auto framed_chunk = bhttp::make_chunk(asio::buffer(chunk));
      ec = co_await write_with_progress(stream_, framed_chunk, stall_);
    } else {
      const auto bytes = asio::buffer(chunk);
      ec = co_await write_with_progress(stream_, bytes, stall_);
    }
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
  // Whether the read side is still watched for the client's departure.
  bool watching = true;

 private:
  beast::tcp_stream& stream_;
  bool framed_;
  std::chrono::milliseconds stall_;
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
      if (ec == websocket::error::closed) {
        ending_ = {Ending::Kind::Closed, {}};
      } else if (ec == asio::error::eof) {
        ending_ = {Ending::Kind::Eof, {}};
      } else {
        ending_ = {Ending::Kind::Error, ec.message()};
      }
      co_return std::nullopt;
    }
    co_return Message{beast::buffers_to_string(buffer.data()), !ws_.got_text()};
  }
  Ending ending() const override { return ending_; }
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
  Ending ending_;
  std::deque<Message> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

Request make_request(const bhttp::request_header<>& head, const std::string& remote) {
  Request req;
  req.method = std::string(head.method_string());
  auto [authority, target] = split_absolute_form(head.target());
  req.target = std::move(target);
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& field : head) req.headers.add(std::string(field.name_string()), std::string(field.value()));
  // A target in absolute form names the host itself, and wins over the field.
  if (authority) req.headers.set("host", std::move(*authority));
  req.remote_address = remote;
  return req;
}

template <class Message>
void copy_headers(const Response& resp, Message& msg) {
  for (const auto& [name, value] : resp.headers.fields()) msg.insert(name, value);
}

// What reading a request and running its handler leave to do.
struct Answer {
  // A streamed response still to be written, with what its request asked.
  std::optional<Response> streamed;
  bool head_only = false;
  bool keep_alive = false;
  // Without a stream: whether the connection serves another request.
  bool again = false;
};

}  // namespace

// Permits for open connections: the accept loop takes one (a send that waits
// while all are out) and a closing connection gives it back.
using ConnectionSlots = asio::experimental::concurrent_channel<void(beast::error_code)>;

struct Server::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, std::shared_ptr<const Router> r, ServerOptions o)
      : io(io),
        router(std::move(r)),
        options(o),
        acceptor(asio::make_strand(io)),
        slots(io, std::max<std::size_t>(1, o.max_connections)) {}

  asio::io_context& io;
  std::shared_ptr<const Router> router;
  ServerOptions options;
  // Connections are spread over single-threaded contexts, one per processor:
  // a connection's work never contends for one shared scheduler queue.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> loop_guards;
  std::vector<std::thread> loop_threads;
  // What the loops' model calls and other plain outbound requests wait on.
  std::shared_ptr<vq_infra::http_client::OutboundReactor> outbound = vq_infra::http_client::OutboundReactor::start();
  std::size_t next_loop = 0;
  tcp::acceptor acceptor;
  ConnectionSlots slots;
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards connections
  std::list<std::weak_ptr<Connection>> connections;
  std::size_t open_connections = 0;
  std::unique_ptr<asio::steady_timer> drained;  // fires when the last connection closes

  asio::awaitable<bool> take_slot();
  asio::awaitable<bool> accept_one(tcp::socket& socket, std::chrono::milliseconds& backoff, int& failures);
  asio::awaitable<void> session(std::shared_ptr<Connection> conn);
  asio::awaitable<void> linger(Connection& conn);
  asio::awaitable<bool> handle_one(const std::shared_ptr<Connection>& conn_ptr,
                                   beast::flat_buffer& buffer);
  asio::awaitable<Answer> answer_one(const std::shared_ptr<Connection>& conn_ptr, beast::flat_buffer& buffer);
  asio::awaitable<std::optional<bool>> write_stream_head(Connection& conn, const Response& resp, bool framed,
                                                         bool head_only, bool keep_alive);
  asio::awaitable<bool> write_stream(std::shared_ptr<Connection> conn, Response& resp, bool head_only,
                                    bool keep_alive);
  void close_idle();
};

std::size_t max_connections_from_env() {
  if (const char* v = vq_infra::process::env_setting("MAX_CONNECTIONS")) {
    std::size_t n = 0;
    std::string_view text(v);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) return n;
    VQ_WARN(kTarget, "Ignoring MAX_CONNECTIONS={}: not a positive whole number", text);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 10'000;
  return std::clamp<std::size_t>(limit.rlim_cur / 2, 16, 10'000);
}

Server::Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions options)
    : state_(std::make_shared<State>(io, std::move(router), options)) {
  // A connection loop on each processor this process may use.
  const unsigned n = vq_infra::platform::usable_processors();
  for (unsigned i = 0; i < n; ++i) {
    auto& loop = state_->loops.emplace_back(std::make_unique<asio::io_context>(1));
    state_->loop_guards.emplace_back(loop->get_executor());
    state_->loop_threads.emplace_back([ctx = loop.get(), outbound = state_->outbound] {
      vq_infra::http_client::drive_transfers_on_this_thread(*ctx, outbound);
      ctx->run();
    });
  }
}

Server::~Server() {
  for (auto& guard : state_->loop_guards) guard.reset();
  for (auto& loop : state_->loops) loop->stop();
  for (auto& t : state_->loop_threads) t.join();
  // Before the loops go: what their coroutines still wait for there must
  // never complete into a loop that is gone.
  state_->outbound->halt();
  // Blocking work started from a loop still holds the loop's executor until
  // it has handed its result back; a loop must outlive that.
  for (auto& loop : state_->loops) vq_infra::wait_blocking_released(*loop, std::chrono::seconds(2));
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
  // Closed first, so a wait for a permit that begins now fails at once;
  // cancelled then, to end the one already waiting.
  state->slots.close();
  state->slots.cancel();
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

// Waits until fewer than the allowed number of connections are open; false
// when the server stops meanwhile.
asio::awaitable<bool> Server::State::take_slot() {
  beast::error_code ec;
  if (!slots.try_send(beast::error_code{})) co_await slots.async_send(beast::error_code{}, redirect(ec));
  co_return !ec && !stopping;
}

// Accepts one connection into `socket`. A failure such as running out of
// descriptors would repeat at once, so the loop waits (longer each time, up
// to a second) and logs the first failure of a run and the recovery only.
asio::awaitable<bool> Server::State::accept_one(tcp::socket& socket, std::chrono::milliseconds& backoff,
                                                int& failures) {
  for (;;) {
    beast::error_code ec;
    co_await acceptor.async_accept(socket, redirect(ec));
    if (!ec) {
      if (failures > 0) VQ_INFO(kTarget, "accepting again after {} failed attempts", failures);
      failures = 0;
      backoff = kAcceptBackoffFirst;
      co_return true;
    }
    if (stopping || ec == asio::error::operation_aborted) co_return false;
    // A client that gave up while queued is no fault of the server.
    if (ec == asio::error::connection_aborted) continue;
    if (failures++ == 0) VQ_WARN(kTarget, "accept failed: {}; backing off", ec.message());
    asio::steady_timer pause(co_await asio::this_coro::executor, backoff);
    co_await pause.async_wait(redirect(ec));
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kAcceptBackoffMax);
  }
}

asio::awaitable<void> Server::serve() {
  auto state = state_;
  state->drained = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
  state->drained->expires_at(asio::steady_timer::time_point::max());
  std::chrono::milliseconds backoff = kAcceptBackoffFirst;
  int failures = 0;
  while (!state->stopping) {
    if (!co_await state->take_slot()) break;
    tcp::socket socket(state->loops[state->next_loop++ % state->loops.size()]->get_executor());
    if (!co_await state->accept_one(socket, backoff, failures)) {
      state->slots.try_receive([](beast::error_code) {});
      break;
    }
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);  // for the writes that try first and wait only for what is left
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
      const bool again = co_await handle_one(conn, buffer);
      // The exchange's buffers are gone by now; their memory can go back.
      if (std::exchange(conn->large_exchange, false)) vq_infra::platform::trim_allocator_soon(conn->stream.get_executor());
      if (!again) break;
    }
  } catch (const std::exception& e) {
    VQ_ERROR(kTarget, "connection failed: {}", e.what());
  }
  beast::error_code ec;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (conn->unread_body) co_await linger(*conn);
  conn->stream.close();
  {
    std::lock_guard lock(mutex);
    --open_connections;
  }
  slots.try_receive([](beast::error_code) {});
}

// A client still sending a body we refused would get a reset for its unread
// bytes, and a reset can discard our answer before the client reads it. So
// the rest is read and dropped for a short while before the socket closes.
asio::awaitable<void> Server::State::linger(Connection& conn) {
  char scratch[16 * 1024];
  std::size_t drained = 0;
  conn.stream.expires_after(kLingerTimeout);
  while (drained < kLingerBytes) {
    beast::error_code ec;
    const auto n = co_await conn.stream.async_read_some(asio::buffer(scratch), redirect(ec));
    if (ec) break;
    drained += n;
  }
  conn.stream.expires_never();
}

// Reads one request and writes its response; false when the connection must close.
asio::awaitable<bool> Server::State::handle_one(const std::shared_ptr<Connection>& conn_ptr,
                                                beast::flat_buffer& buffer) {
  // The request (its parsers, fields and body) is gone once its handler has
  // answered: a stream that stays open for hours holds only its response.
  auto answering = answer_one(conn_ptr, buffer);
  auto answer = co_await std::move(answering);
  if (!answer.streamed) co_return answer.again;
  // Nor does it keep the read buffer while nothing waits in it; a next
  // request after the stream gets a fresh one.
  if (buffer.size() == 0) buffer.shrink_to_fit();
  co_return co_await write_stream(conn_ptr, *answer.streamed, answer.head_only, answer.keep_alive);
}

// Reads one request and runs its handler; writes every answer but a stream.
asio::awaitable<Answer> Server::State::answer_one(const std::shared_ptr<Connection>& conn_ptr,
                                                  beast::flat_buffer& buffer) {
  Connection& conn = *conn_ptr;
  const auto stall = options.write_stall_timeout;
  beast::error_code ec;
  bhttp::request_parser<bhttp::empty_body> head_parser;
  head_parser.header_limit(kHeaderLimit);
  head_parser.body_limit(boost::none);  // the matched route sets the real limit
  conn.idle = true;
  if (stopping) co_return Answer{};
  conn.stream.expires_after(kIdleTimeout);
  co_await bhttp::async_read_header(conn.stream, buffer, head_parser, redirect(ec));
  conn.idle = false;
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      co_await refuse(conn.stream, bhttp::status::request_header_fields_too_large, stall);
    } else if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
               ec != beast::error::timeout && ec != asio::error::connection_reset &&
               ec != asio::error::eof) {
      co_await refuse(conn.stream, bhttp::status::bad_request, stall);
    }
    co_return Answer{};
  }

  const auto& head = head_parser.get();
  if (unframed_transfer_encoding(head)) {
    co_await refuse(conn.stream, bhttp::status::bad_request, stall);
    co_return Answer{};
  }
  Request req = make_request(head, conn.remote);
  req.executor = conn.stream.get_executor();
  auto match = router->match(req.method, req.path);
  req.params = std::move(match.params);

  const bool upgrade = websocket::is_upgrade(head);
  const bool wants_continue = expects_continue(head);
  const auto declared_length = head_parser.content_length();
  bhttp::request_parser<bhttp::string_body> body_parser(std::move(head_parser));
  body_parser.body_limit(match.body_limit);
  if (declared_length && *declared_length > match.body_limit) {
    // Refused before reading: the rest of the body is never buffered (and a
    // client waiting for "100 Continue" never sends it).
    req.body_status = BodyStatus::TooLarge;
  } else if (!body_parser.is_done()) {
    if (wants_continue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const auto interim = asio::buffer(kContinue);
      ec = co_await write_with_progress(conn.stream, interim, stall);
      if (ec) co_return Answer{};
    }
    parse_buffered(body_parser, buffer, ec);
    if (!ec && !body_parser.is_done()) {
      conn.stream.expires_after(kBodyTimeout);
      co_await bhttp::async_read(conn.stream, buffer, body_parser, redirect(ec));
    }
    if (ec == bhttp::error::body_limit) {
      req.body_status = BodyStatus::TooLarge;
    } else if (ec) {
      req.body_status = BodyStatus::ReadFailed;
    } else {
      req.body = std::move(body_parser.get().body());
    }
  }
  conn.stream.expires_never();
  conn.unread_body = req.body_status != BodyStatus::Complete;
  const bool keep_alive = body_parser.get().keep_alive() && req.body_status == BodyStatus::Complete;

  Response resp;
  HandlerDeparture departure(conn_ptr);
  req.departure = &departure;
  try {
    resp = co_await (*match.handler)(req);
  } catch (const std::exception& e) {
    VQ_ERROR(kTarget, "handler for {} {} failed: {}", req.method, req.target, e.what());
    resp = Response::text(500, "Internal Server Error");
  }
  // A client seen leaving gets its answer (it may only have closed its
  // sending side) but no further request is taken from it: whatever it
  // sent ahead was asked by a client that has gone.
  const bool stays = !conn.end_handler_watch() && keep_alive;
  conn.large_exchange = req.body.size() + resp.body.size() >= kLargeExchange;

  if (upgrade && resp.websocket) {
    auto ws = std::make_shared<ServerWebSocket>(std::move(conn.stream));
    ws->raw().set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // One frame per message: cut into 4 KiB frames, a large message costs a
    // socket write per frame here and a reassembly in the client.
    ws->raw().auto_fragment(false);
    ws->raw().read_message_max(kWebSocketMessageMax);
    co_await ws->raw().async_accept(body_parser.get(), redirect(ec));
    if (!ec) co_await resp.websocket(ws);
    co_return Answer{};
  }

  if (resp.stream) co_return Answer{std::move(resp), req.method == "HEAD", stays};

  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), 11};
  copy_headers(resp, res);
  res.keep_alive(stays && !stopping);
  res.body() = std::move(resp.body);
  res.prepare_payload();
  bhttp::response_serializer<bhttp::string_body> sr(res);
  ec = co_await write_message_with_progress(conn.stream, sr, stall, req.method == "HEAD");
  co_return Answer{.again = !ec && res.keep_alive()};
}

namespace {

// Whether the client has closed its side or the connection has failed,
// whatever it sent before: unlike a read, this leaves those bytes waiting.
bool peer_hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The watch once the client has sent more than its request (its next
// request, a blank line between requests): those bytes stay for the
// connection's next exchange, and while they wait the socket reads as ready
// at every wait, so the close is looked for on a timer instead.
template <class Watcher>
void watch_past_bytes(std::shared_ptr<Connection> conn, std::shared_ptr<Watcher> watcher) {
  if (peer_hung_up(conn->stream.socket().native_handle())) {
    watcher->mark_closed();
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(conn->stream.get_executor(), kHangupPoll);
  timer->async_wait([conn = std::move(conn), watcher = std::move(watcher), timer](beast::error_code ec) mutable {
    if (ec || !watcher->watching) return;
    watch_past_bytes(std::move(conn), std::move(watcher));
  });
}

// Watches the read side while a handler runs or a stream is written: a
// client that goes away shows up as EOF or an error. Nothing is read, so a
// request the client sends next stays for the connection's next exchange,
// and the watch goes on past it. A plain wait with a handler, not a task: a
// stream held open for hours keeps only the pending wait. It owns what it
// touches, so it may outlive the stream.
template <class Watcher>
void watch_for_departure(std::shared_ptr<Connection> conn, std::shared_ptr<Watcher> writer) {
  auto& socket = conn->stream.socket();
  socket.async_wait(tcp::socket::wait_read, [conn, writer](beast::error_code ec) mutable {
    if (!writer->watching) return;
    if (ec) {
      writer->mark_closed();
      return;
    }
    char probe = 0;
    const ssize_t n = ::recv(conn->stream.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      watch_past_bytes(std::move(conn), std::move(writer));
      return;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      writer->mark_closed();
      return;
    }
    watch_for_departure(std::move(conn), std::move(writer));
  });
}

}  // namespace

// Writes the head of a streamed response: the keep-alive it announced, or
// nothing when the write failed. Its fields and serializer end here, before
// the body that may go on for hours.
asio::awaitable<std::optional<bool>> Server::State::write_stream_head(Connection& conn, const Response& resp,
                                                                      bool framed, bool head_only, bool keep_alive) {
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(resp.status), 11};
  copy_headers(resp, res);
  res.keep_alive(keep_alive && framed && !head_only && !stopping);
  if (framed) res.chunked(true);  // chunked(false) would drop the stated length
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  auto ec = co_await write_message_with_progress(conn.stream, sr, options.write_stall_timeout, true);
  if (ec) co_return std::nullopt;
  co_return res.keep_alive();
}

// Writes a streamed response; true when the connection can serve another
// request. A chunked stream that ended cleanly has a well-defined end, so
// the connection stays open for the client's next request (streaming
// clients then reuse their connections); one of stated length might have
// ended short of it, so that one closes.
asio::awaitable<bool> Server::State::write_stream(std::shared_ptr<Connection> conn, Response& resp, bool head_only,
                                                  bool keep_alive) {
  // A stream that states its length (a file download) is sent as is; any other is chunked.
  const bool framed = !resp.headers.contains("content-length");
  auto writing_head = write_stream_head(*conn, resp, framed, head_only, keep_alive);
  const auto announced_keep_alive = co_await std::move(writing_head);
  if (!announced_keep_alive || head_only) co_return false;

  const auto stall = options.write_stall_timeout;
  auto writer = std::make_shared<ChunkWriter>(conn->stream, framed, stall);
  watch_for_departure(conn, writer);

  co_await resp.stream(*writer);
  bool ended_cleanly = !writer->closed();
  if (ended_cleanly && framed) {
    const auto last = bhttp::make_chunk_last();
    const auto ec = co_await write_with_progress(conn->stream, last, stall);
    ended_cleanly = !ec;
  }
  writer->watching = false;
  writer->mark_closed();
  beast::error_code ec;
  conn->stream.socket().cancel(ec);
  co_return ended_cleanly && *announced_keep_alive && !stopping;
}

}  // namespace vq_server::http
