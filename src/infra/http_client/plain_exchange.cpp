#include "infra/http_client/plain_exchange.h"

#include "infra/process/secret_settings.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

// g++ 12 at -O2 reports the Asio coroutine frame's own operator delete as
// mismatched with its operator new in some of these coroutines; the pair is
// Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vq_infra::http_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct KeptConnection {
  KeptConnection(std::shared_ptr<OutboundReactor> reactor, tcp::socket socket)
      : reactor(std::move(reactor)), socket(std::move(socket)) {}
  std::shared_ptr<OutboundReactor> reactor;  // outlives the socket made on it
  tcp::socket socket;
  beast::flat_buffer buffer;  // bytes read past the last answer's head
  Clock::time_point idle_since;
};

// One request and its answer; Response holds it while the body is read.
struct PlainExchange : std::enable_shared_from_this<PlainExchange> {
  PlainExchange(asio::io_context& io, std::weak_ptr<KeptConnections> pool, std::string origin,
                std::shared_ptr<std::atomic<std::size_t>> in_flight)
      : pool(std::move(pool)), origin(std::move(origin)), timer(io), in_flight(std::move(in_flight)) {
    ++*this->in_flight;
  }
  ~PlainExchange() { give_up(); }

  // The reader is done with the answer, at its end or before.
  void give_up();

  // The answer is read, failed or given up: a connection still held is closed.
  void end() {
    if (std::exchange(ended, true)) return;
    timer.cancel();
    --*in_flight;
  }

  // Until `when`, after which the connection's waits end. The timer moves
  // only when the limit comes earlier: a stream's limit moves later with
  // every piece, and a wait that ends before the limit waits out the rest.
  void limit_to(Clock::time_point when) {
    deadline = when;
    if (timer_waiting && timer.expiry() <= when) return;
    timer.expires_at(when);  // a later wait ends, its handler sees this one under way
    wait_for_deadline();
  }

  void wait_for_deadline() {
    timer_waiting = true;
    timer.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->ended) return;
      self->timer_waiting = false;
      if (Clock::now() < self->deadline) {
        self->timer.expires_at(self->deadline);
        self->wait_for_deadline();
        return;
      }
      // A stream's reader taking its time is not a silent server; its next
      // read starts the clock again.
      if (self->streaming && !self->awaiting_server) return;
      self->timed_out = true;
      if (self->connection) self->connection->socket.cancel();
    });
  }

  std::weak_ptr<KeptConnections> pool;
  std::string origin;
  std::unique_ptr<KeptConnection> connection;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  asio::steady_timer timer;
  Clock::time_point deadline;
  bool timer_waiting = false;
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
  Clock::time_point started = Clock::now();
  // A stream is bounded by the gap between pieces, counted while a read
  // waits for the server (and from the send to the answer's head).
  bool streaming = false;
  bool awaiting_server = false;
  std::chrono::milliseconds idle_limit{0};
  std::uint64_t delivered = 0;  // body bytes handed to the reader in earlier pieces
  bool timed_out = false;
  bool ended = false;
};

namespace {

// curl's own bound on an answer's header fields.
constexpr std::uint32_t kHeaderLimit = 100 * 1024;
// What a held stream's read buffer may keep after a long head; it grows
// again only while more than this arrives at once.
constexpr std::size_t kStreamReadBuffer = 2048;
// Room beyond which a stream's piece is not left larger than its bytes.
constexpr std::size_t kMostPieceRoom = 64 * 1024;
// Beast's own bound on one read from the socket.
constexpr std::size_t kMostRead = 64 * 1024;

bool names_field(const Request& request, std::string_view name) {
  return std::ranges::any_of(request.headers, [&](const auto& field) { return beast::iequals(field.first, name); }) ||
         std::ranges::any_of(request.removed_headers, [&](const auto& removed) { return beast::iequals(removed, name); });
}

// A proxy curl would use for this request (it reads these on every request).
bool proxy_configured() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = vq_infra::process::env_setting(name);
    if (value && *value) return true;
  }
  return false;
}

// Appended piece by piece into room taken once: a format call for each line
// cost some 3,500 instructions a request.
std::string request_head(const Request& request, const PlainTarget& target) {
  std::size_t size = 64 + target.path.size() + target.authority.size();
  for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  const auto field = [&head](std::string_view name, std::string_view value) {
    head.append(name).append(": ").append(value).append("\r\n");
  };
  head.append("POST ").append(target.path).append(" HTTP/1.1\r\n");
  if (!names_field(request, "Host")) field("Host", target.authority);
  if (!names_field(request, "Accept")) field("Accept", "*/*");
  for (const auto& [name, value] : request.headers) field(name, value);
  field("Content-Length", std::to_string(request.body.size()));
  head.append("\r\n");
  return head;
}

// A connection's socket does not block: a request is written first without
// waiting, and what has arrived of a body is read without waiting.
void tune(tcp::socket& socket, const Options& options) {
  error_code ignored;
  socket.non_blocking(true, ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int idle = static_cast<int>(options.tcp_keepalive_idle.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// Acknowledges what arrives next at once. A gateway that writes its answer
// in two pieces with Nagle's algorithm on (status and header fields, then the
// body, as Python's http.server does) holds the second piece until the first
// is acknowledged; a connection that sends a request soon after reading an
// answer counts as interactive to Linux, which then delays that
// acknowledgement by some 40 ms. The kernel falls back into that mode on its
// own, so this is armed again before every wait for the server.
void acknowledge_promptly(tcp::socket& socket) {
#ifdef TCP_QUICKACK
  const int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
  (void)socket;
#endif
}

std::uint64_t body_received(const PlainExchange& exchange) {
  return exchange.delivered + (exchange.parser ? exchange.parser->get().body().size() : 0);
}

// A stream's limit is the gap between pieces: the text the curl path gives.
std::string idle_text(const PlainExchange& exchange) {
  return fmt::format("Operation timed out: no data received for {} ms", exchange.idle_limit.count());
}

std::string timeout_text(const PlainExchange& exchange) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exchange.started).count();
  const std::uint64_t received = body_received(exchange);
  const auto length = exchange.parser && exchange.parser->is_header_done() ? exchange.parser->content_length()
                                                                           : boost::optional<std::uint64_t>{};
  if (length)
    return fmt::format("Operation timed out after {} milliseconds with {} out of {} bytes received", elapsed, received,
                       *length);
  return fmt::format("Operation timed out after {} milliseconds with {} bytes received", elapsed, received);
}

// The fault in curl's words, so callers and logs read the same either way.
std::string fault_text(const PlainExchange& exchange, error_code ec, bool sending) {
  if (exchange.timed_out) return exchange.streaming ? idle_text(exchange) : timeout_text(exchange);
  if (ec == asio::error::operation_aborted) return ec.message();
  if (sending) return "Send failure: " + ec.message();
  if (ec == bhttp::error::end_of_stream) return "Empty reply from server";
  if (ec == bhttp::error::partial_message) {
    const auto length = exchange.parser->is_header_done() ? exchange.parser->content_length()
                                                          : boost::optional<std::uint64_t>{};
    if (length) return fmt::format("transfer closed with {} bytes remaining to read", *length - body_received(exchange));
    return "transfer closed with outstanding read data remaining";
  }
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_misc_category())
    return "Recv failure: " + ec.message();
  return "Weird server reply";
}

// A kept connection the server closed while it was idle fails like this
// before any of the answer arrives.
bool went_stale(const PlainExchange& exchange, error_code ec) {
  if (exchange.timed_out || (exchange.parser && exchange.parser->got_some())) return false;
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

HeaderList header_list(const bhttp::response<bhttp::string_body>& head) {
  HeaderList fields;
  for (const auto& field : head) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return fields;
}

// A held stream keeps only what reading its body needs: the head's fields
// (copied out for Response) go, and a read buffer a long head grew shrinks
// back to about what curl's stream buffer was.
void prepare_for_stream(PlainExchange& exchange) {
  exchange.parser->get().clear();
  exchange.parser->eager(true);
  auto& buffer = exchange.connection->buffer;
  if (buffer.capacity() > kStreamReadBuffer) buffer.shrink_to_fit();
}

// Parses what the read buffer holds; false when the parser needs more than
// that (or failed, with `ec` set).
bool parse_buffered(PlainExchange& exchange, error_code& ec) {
  auto& buffer = exchange.connection->buffer;
  if (buffer.size() == 0) return false;
  const std::size_t used = exchange.parser->put(buffer.data(), ec);
  buffer.consume(used);
  if (ec != bhttp::error::need_more) return !ec;
  ec = {};
  return used > 0;
}

// Reads what has arrived into the connection's buffer, and waits only when
// nothing has; then only for the socket to become readable, and reads here.
// A connection waited on by a reactor thread (outbound_reactor.h) would
// otherwise hand even a read that finds its bytes at once to that thread and
// back.
asio::awaitable<error_code> read_arrived(KeptConnection& connection) {
  while (true) {
    error_code ec;
    const std::size_t n =
        connection.socket.read_some(connection.buffer.prepare(beast::read_size(connection.buffer, kMostRead)), ec);
    connection.buffer.commit(n);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    acknowledge_promptly(connection.socket);
    auto [waited] = co_await connection.socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return waited;
  }
}

// Reads and parses until the parser has the answer's head, or with `whole`
// the whole answer; ends as Beast's own reads do, with their errors.
asio::awaitable<error_code> read_parsed(PlainExchange& exchange, bool whole) {
  auto& parser = *exchange.parser;
  error_code ec;
  while (!(whole ? parser.is_done() : parser.is_header_done())) {
    if (parse_buffered(exchange, ec)) continue;
    if (ec) co_return ec;
    auto reading = read_arrived(*exchange.connection);
    ec = co_await std::move(reading);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);  // the end of a body that runs to the close, else a cut answer
      co_return ec;
    }
    if (ec) co_return ec;
  }
  co_return ec;
}

// Reads the head of the final answer: interim 1xx answers are passed over.
asio::awaitable<error_code> read_head(PlainExchange& exchange) {
  while (true) {
    exchange.parser.emplace();
    exchange.parser->body_limit(boost::none);
    exchange.parser->header_limit(kHeaderLimit);
    auto reading = read_parsed(exchange, false);
    const error_code ec = co_await std::move(reading);
    if (ec) co_return ec;
    const unsigned status = exchange.parser->get().result_int();
    if (status >= 200 || status == 101) co_return error_code{};
  }
}

// Reads the next piece of a stream into the parser's body (written into
// `room`): at least one byte, or the end of the body. What has arrived
// already is parsed in place, all of it at once (the parser is eager), and
// the socket is read only when that is not enough: every piece of Beast's
// own read that needs no I/O would cost a pass through the loop's queue.
asio::awaitable<error_code> read_piece(PlainExchange& exchange, std::string room) {
  room.clear();
  auto& body = exchange.parser->get().body();
  body = std::move(room);
  exchange.awaiting_server = true;
  exchange.limit_to(Clock::now() + exchange.idle_limit);
  auto& connection = *exchange.connection;
  error_code ec;
  while (!ec && body.empty() && !exchange.parser->is_done()) {
    if (parse_buffered(exchange, ec) || ec) continue;
    auto reading = read_arrived(connection);
    ec = co_await std::move(reading);
    if (ec == asio::error::eof) {
      ec = {};
      exchange.parser->put_eof(ec);  // the end of a body that runs to the close, else a cut one
    }
  }
  exchange.awaiting_server = false;
  // The body's reader reserves a declared length whole when the body
  // starts; a stream's piece keeps only the room its bytes take.
  if (body.capacity() > kMostPieceRoom && body.size() < body.capacity() / 2) body.shrink_to_fit();
  co_return ec;
}

// Reads the rest of a whole answer into the parser's body.
asio::awaitable<error_code> read_rest(PlainExchange& exchange) { return read_parsed(exchange, true); }

// The body was read to its end: the connection goes back to the pool when
// the server keeps it open and sent nothing past the answer.
void finish(PlainExchange& exchange) {
  const bool reusable = exchange.parser->keep_alive() && exchange.connection->buffer.size() == 0;
  exchange.end();
  if (auto pool = exchange.pool.lock(); pool && reusable) pool->keep(exchange.origin, std::move(exchange.connection));
  exchange.connection.reset();
}

// Parses what has arrived of the rest of the body without waiting for more;
// true when that completes it. A long rest is not read through.
bool read_rest_at_hand(PlainExchange& exchange) {
  constexpr int kMostReads = 2;
  auto& connection = *exchange.connection;
  auto& parser = *exchange.parser;
  error_code ec;
  for (int reads = 0; !ec && !parser.is_done();) {
    const bool parsed = parse_buffered(exchange, ec);
    parser.get().body().clear();
    if (parsed || ec) continue;
    if (reads++ == kMostReads) return false;
    const std::size_t n = connection.socket.read_some(connection.buffer.prepare(kStreamReadBuffer), ec);
    connection.buffer.commit(n);  // nothing more yet, or a closed connection, ends the loop
  }
  return !ec;
}

// Writes what the socket takes of `rest` at once; `ec` holds a fault, not a
// full send buffer.
template <class Buffers>
void write_at_once(tcp::socket& socket, beast::buffers_suffix<Buffers>& rest, error_code& ec) {
  while (beast::buffer_bytes(rest) > 0) {
    const std::size_t n = socket.write_some(rest, ec);
    if (ec) break;
    rest.consume(n);
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
}

// A new connection in `exchange`, or the fault of resolving or connecting.
asio::awaitable<error_code> open_connection(asio::io_context& io, const std::shared_ptr<OutboundReactor>& reactor,
                                            const PlainTarget& target, PlainExchange& exchange) {
  error_code ec;
  auto address = asio::ip::make_address(target.host, ec);
  std::vector<tcp::endpoint> endpoints;
  const auto port = static_cast<unsigned short>(std::strtoul(target.port.c_str(), nullptr, 10));
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    tcp::resolver resolver(io);
    auto [resolved, results] =
        co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
    if (resolved) co_return resolved;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // As asio::async_connect: each address in turn until one answers, and
  // the last one's fault when none does.
  error_code connected = asio::error::not_found;
  for (const auto& endpoint : endpoints) {
    exchange.connection.reset();
    auto opening = reactor->async_open(endpoint.protocol(), asio::as_tuple(asio::use_awaitable));
    auto [opened, socket] = co_await std::move(opening);
    // A time limit that passed meanwhile found no socket to cancel.
    if (exchange.timed_out) opened = asio::error::operation_aborted;
    if (opened) {
      connected = opened;
      break;
    }
    exchange.connection = std::make_unique<KeptConnection>(reactor, std::move(socket));  // the time limit reaches it there
    auto [ec] = co_await exchange.connection->socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    connected = ec;
    if (!connected || connected == asio::error::operation_aborted) break;
  }
  if (connected) exchange.connection.reset();
  co_return connected;
}

}  // namespace

std::optional<PlainTarget> plain_target_of(const Request& request, const Options& options) {
  if (request.method != "POST" || request.https_only_redirects || request.follow_redirects ||
      request.sigv4 || request.public_addresses_only)
    return std::nullopt;
  constexpr std::string_view kScheme = "http://";
  std::string_view url = request.url;
  if (url.size() <= kScheme.size() || !std::ranges::equal(url.substr(0, kScheme.size()), kScheme, [](char a, char b) {
        return std::tolower(a) == b;
      }))
    return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos || path.find('#') != std::string_view::npos)
    return std::nullopt;
  if (std::ranges::any_of(path, [](unsigned char c) { return c <= ' ' || c >= 0x7f; })) return std::nullopt;
  PlainTarget target;
  target.authority = std::string(authority);
  std::string_view host = authority;
  std::string_view port = "80";
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](unsigned char c) {
        return std::isdigit(c);
      }))
    return std::nullopt;
  if (options.use_proxy && proxy_configured()) return std::nullopt;
  target.host = std::string(host);
  target.port = std::string(port);
  target.path = path.empty() ? "/" : std::string(path.front() == '?' ? "/" + std::string(path) : path);
  return target;
}

// A reader may stop before the body's own end: a stream's reader stops at
// the answer's last event, and the body's closing chunk comes after it. curl
// read on meanwhile and pooled the connection; here what has arrived is read
// without waiting, and when it completes the body the connection is kept as
// after any answer read to its end.
void PlainExchange::give_up() {
  if (!ended && !timed_out && connection && parser && parser->is_header_done() && read_rest_at_hand(*this))
    finish(*this);
  end();
}

KeptConnections::KeptConnections(asio::io_context& io, std::shared_ptr<OutboundReactor> reactor, Options options,
                                 std::shared_ptr<std::atomic<std::size_t>> in_flight)
    : io_(io), reactor_(std::move(reactor)), options_(std::move(options)), in_flight_(std::move(in_flight)) {}

KeptConnections::~KeptConnections() = default;

std::unique_ptr<KeptConnection> KeptConnections::take(const std::string& origin) {
  auto it = idle_.find(origin);
  if (it == idle_.end()) return nullptr;
  auto& idle = it->second;
  const auto oldest_kept = Clock::now() - options_.idle_connection_age;
  while (!idle.empty()) {
    auto connection = std::move(idle.back());
    idle.pop_back();
    --idle_count_;
    if (connection->idle_since >= oldest_kept) return connection;
  }
  return nullptr;
}

void KeptConnections::keep(std::string origin, std::unique_ptr<KeptConnection> connection) {
  if (idle_count_ >= static_cast<std::size_t>(std::max(options_.max_idle_connections, 0L))) return;
  connection->idle_since = Clock::now();
  idle_[std::move(origin)].push_back(std::move(connection));
  ++idle_count_;
}

asio::awaitable<std::optional<std::expected<Response, HttpError>>> KeptConnections::send(Request& request,
                                                                                         const PlainTarget& target) {
  // A stream is bounded by its silences, the first one until the head
  // arrives; a whole answer as a whole.
  const auto limit = request.streaming ? options_.stream_idle_timeout : request.timeout.value_or(options_.total_timeout);
  auto exchange = std::make_shared<PlainExchange>(io_, weak_from_this(), target.host + ":" + target.port, in_flight_);
  exchange->streaming = request.streaming;
  exchange->awaiting_server = true;
  exchange->idle_limit = options_.stream_idle_timeout;
  const std::string head = request_head(request, target);
  const std::array<asio::const_buffer, 2> message = {asio::buffer(head), asio::buffer(request.body)};
  for (int attempt = 0;; ++attempt) {
    exchange->connection = take(exchange->origin);
    const bool reused = exchange->connection != nullptr;
    if (!reused) {
      exchange->limit_to(std::min(exchange->started + limit, Clock::now() + options_.connect_timeout));
      auto opening = open_connection(io_, reactor_, target, *exchange);
      const error_code opened = co_await std::move(opening);
      if (exchange->timed_out && exchange->streaming && limit <= options_.connect_timeout)
        co_return std::unexpected(HttpError{idle_text(*exchange)});
      if (exchange->timed_out) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exchange->started);
        co_return std::unexpected(HttpError{fmt::format("Connection timed out after {} milliseconds", waited.count())});
      }
      if (opened == asio::error::operation_aborted) co_return std::unexpected(HttpError{opened.message()});
      if (opened) co_return std::nullopt;
      tune(exchange->connection->socket, options_);
    }
    exchange->limit_to(exchange->started + limit);
    exchange->parser.reset();
    // Nearly every request fits the send buffer: written at once, it needs no
    // completion run later on the loop. Only what is left waits.
    auto& socket = exchange->connection->socket;
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(message);
    error_code written;
    write_at_once(socket, rest, written);
    while (!written && beast::buffer_bytes(rest) > 0) {
      // As read_arrived: the wait only, the writing here.
      auto [waited] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      written = waited;
      if (!written) write_at_once(socket, rest, written);
    }
    error_code ec = written;
    if (!ec) {
      auto reading = read_head(*exchange);
      ec = co_await std::move(reading);
    }
    if (!ec) {
      const auto& head_read = exchange->parser->get();
      const long status = head_read.result_int();
      HeaderList fields = header_list(head_read);
      exchange->awaiting_server = false;
      if (exchange->streaming) prepare_for_stream(*exchange);
      co_return Response(std::move(exchange), status, std::move(fields));
    }
    if (reused && attempt == 0 && went_stale(*exchange, ec)) continue;  // once, on a new connection
    std::string text = fault_text(*exchange, ec, static_cast<bool>(written));
    exchange->connection.reset();
    exchange->end();
    co_return std::unexpected(HttpError{std::move(text)});
  }
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_plain_piece(PlainExchange& exchange,
                                                                                         std::string spare) {
  if (exchange.ended) co_return std::optional<std::string>{};
  error_code ec = asio::error::operation_aborted;
  // As on the curl path: a cancel recorded between two reads reached no wait.
  // A time limit that passed while no read was waiting ends the exchange now.
  if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
    ec = exchange.timed_out ? error_code(asio::error::timed_out) : error_code{};
    // A whole answer's body that came with the head is parsed where it lies:
    // a read would find it too, but post its completion for the loop to run
    // later. A stream's reader does this itself, into the piece it returns.
    while (!exchange.streaming && !ec && !exchange.parser->is_done() && exchange.connection->buffer.size() > 0) {
      const std::size_t used = exchange.parser->put(exchange.connection->buffer.data(), ec);
      exchange.connection->buffer.consume(used);
      if (ec == bhttp::error::need_more) ec = {};
      if (used == 0) break;
    }
    if (!ec && !exchange.parser->is_done()) {
      auto reading = exchange.streaming ? read_piece(exchange, std::move(spare)) : read_rest(exchange);
      ec = co_await std::move(reading);
    }
  }
  if (ec) {
    std::string text = fault_text(exchange, ec, false);
    exchange.connection.reset();
    exchange.end();
    co_return std::unexpected(HttpError{std::move(text)});
  }
  std::string piece = std::move(exchange.parser->get().body());
  exchange.parser->get().body().clear();
  exchange.delivered += piece.size();
  if (exchange.parser->is_done()) finish(exchange);
  if (piece.empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::move(piece));
}

}  // namespace vq_infra::http_client
