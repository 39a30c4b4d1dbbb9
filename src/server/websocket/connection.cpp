/*
 * Opens one chat-socket connection. It builds the URL with client id and version, parses it into a
 * Target and resolves the host. It then connects TCP, runs the TLS handshake for wss and the
 * WebSocket upgrade, and wraps the Beast stream in BeastChannel behind WsChannel. Each failure is
 * built by handshake_error, so it leads with the same outer message, and a refused upgrade keeps
 * its HTTP status for the caller. For TLS, the TlsLayer stream type swaps Beast's teardown for one
 * that bounds the TLS goodbye and hides its failures.
 */
#include "server/websocket/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "infra/text/utf8.h"
#include "server/websocket/protocol.h"
#include "server/websocket/tls.h"

namespace vq_server::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kTarget = "vq_server::websocket::connection";
constexpr const char* kHandshakeFailed = "WebSocket handshake failed";

// Each WsChannel call goes straight to the wrapped stream; errors come back as returned codes
// rather than exceptions.
template <class Stream>
class BeastChannel final : public WsChannel {
 public:
  template <class... Args>
  explicit BeastChannel(TlsSettings tls, Args&&... args) : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    // One frame per message, masked in larger steps: relayed bodies run to
    // megabytes, and a frame of 5.6 MB left in 7 ms through 256 KiB steps
    // against 11 ms through 64 KiB ones (each step is a write of its own
    // through TLS); larger steps gained nothing more.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(256 * 1024);
  }

  Stream& stream() { return ws_; }

  // One complete message, however many frames the service split it into.
  asio::awaitable<error_code> read(beast::flat_buffer& buffer) override {
    error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  bool got_text() const override { return ws_.got_text(); }
  asio::awaitable<error_code> write_text(std::string_view text) override {
    error_code ec;
    // Set on every write, since the stream's text or binary mode persists between writes.
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  // The setsockopt result is not checked; if the option is refused, writes leave as usual.
  void hold_segments(bool hold) override {
    const int on = hold ? 1 : 0;
    ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }
  ws::close_reason close_reason() const override { return ws_.reason(); }
  void on_control(std::function<void(ControlKind, std::size_t)> callback) override {
    // Beast calls this for ping, pong and close frames; close frames are dropped here, so the
    // callback sees only pings and pongs.
    ws_.control_callback([callback = std::move(callback)](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::ping) callback(ControlKind::Ping, payload.size());
      if (kind == ws::frame_type::pong) callback(ControlKind::Pong, payload.size());
    });
  }

 private:
  TlsSettings tls_;  // outlives the stream that uses its context
  Stream ws_;
};

// The TLS layer under the WebSocket. The WebSocket layer ends the TLS
// session when it tears the connection down, after a closing handshake or
// after the service broke the protocol (a text frame that is not UTF-8, for
// one), and reports a failure of that ending in place of the reason the
// connection ended. The ending is a courtesy to a peer that is leaving
// anyway, so it is allowed a few seconds and its failures are not reported.
class TlsLayer : public beast::ssl_stream<beast::tcp_stream> {
 public:
  using beast::ssl_stream<beast::tcp_stream>::ssl_stream;
};

constexpr auto kTlsGoodbyeLimit = std::chrono::seconds(5);

// A two-step composed operation, with shut telling the steps apart. The first call starts the TLS
// shutdown under a 5 s deadline on the TCP layer. The second, its completion, ignores what that
// shutdown reported, shuts and closes the socket, and completes with success.
struct QuietTeardown {
  TlsLayer& stream;
  bool shut = false;

  template <class Self>
  void operator()(Self& self, error_code = {}) {
    auto& tcp_layer = beast::get_lowest_layer(stream);
    if (!shut) {
      shut = true;
      // A peer that never answers the TLS shutdown ends it with a timeout, which the next step
      // ignores.
      tcp_layer.expires_after(kTlsGoodbyeLimit);
      stream.async_shutdown(std::move(self));
      return;
    }
    error_code ignored;
    tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_layer.close();
    // Always success, so the WebSocket layer reports why the connection ended, not a failed TLS
    // goodbye.
    self.complete(error_code{});
  }
};

// Found by the WebSocket layer through the stream's type, in place of the
// general one for TLS streams.
template <class TeardownHandler>
auto async_teardown(beast::role_type, TlsLayer& stream, TeardownHandler&& handler) {
  return asio::async_compose<TeardownHandler, void(error_code)>(QuietTeardown{stream}, handler, stream);
}

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<TlsLayer>;

// Each frame is written whole: Nagle's algorithm would only hold its last
// segment back until the service has acknowledged the one before.
void send_without_delay(beast::tcp_stream& stream) {
  error_code ignored;  // a socket that refuses still works, only later
  stream.socket().set_option(tcp::no_delay(true), ignored);
}

// The chain's first entry is the fixed handshake message. The second is detail when given, else
// the code's own message; for a refused TCP connection that is the system's text.
WsError handshake_error(const error_code& ec, std::string detail = {}) {
  WsError error{{kHandshakeFailed}, ec, std::nullopt};
  error.chain.push_back(detail.empty() ? ec.message() : std::move(detail));
  return error;
}

struct Target {
  bool tls = false;
  std::string host;         // for name resolution, SNI and certificate checks
  std::string host_header;  // host[:port] as written in the URL
  std::string port;
  std::string resource;     // path and query
};

std::expected<Target, WsError> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(handshake_error(parsed.error(), "invalid URL: " + parsed.error().message()));
  Target t;
  const auto scheme = parsed->scheme();
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return std::unexpected(handshake_error({}, "URL scheme is not ws or wss"));
  }
  t.host = parsed->host_address();
  if (t.host.empty()) return std::unexpected(handshake_error({}, "URL has no host"));
  t.host_header = parsed->encoded_host_and_port();
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.resource = parsed->encoded_target();
  if (t.resource.empty() || t.resource.front() != '/') t.resource = "/" + t.resource;
  return t;
}

// The upgrade itself; a refusal keeps the HTTP status it came with.
template <class Stream>
asio::awaitable<std::expected<void, WsError>> upgrade(Stream& stream, const Target& target) {
  // Filled even when the handshake fails, which is how the refusal's status is recovered below.
  ws::response_type response;
  error_code ec;
  co_await stream.async_handshake(response, target.host_header, target.resource,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return std::expected<void, WsError>{};
  auto error = handshake_error(ec);
  // Only a declined upgrade with a non-101 status counts as an HTTP refusal. For a 403 the last
  // chain entry becomes HTTP error: 403, and http_status lets is_fatal stop reconnecting.
  if (ec == ws::error::upgrade_declined && response.result_int() != 101) {
    error.http_status = response.result_int();
    error.chain.back() = "HTTP error: " + std::to_string(response.result_int());
  }
  co_return std::unexpected(std::move(error));
}

asio::awaitable<std::expected<tcp::resolver::results_type, WsError>> resolve(const Target& target) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  error_code ec;
  auto results =
      co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
  // A name that does not resolve is a handshake failure with no HTTP status, so run retries it.
  if (ec) co_return std::unexpected(handshake_error(ec));
  co_return results;
}

asio::awaitable<std::expected<std::shared_ptr<WsChannel>, WsError>> open_plain(const Target& target) {
  auto endpoints = co_await resolve(target);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<BeastChannel<PlainStream>>(TlsSettings{}, ex);
  error_code ec;
  // Tries each resolved endpoint in turn until one connects.
  co_await beast::get_lowest_layer(channel->stream())
      .async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(handshake_error(ec));
  // Set once connected and before the upgrade, so the upgrade request itself is not delayed.
  send_without_delay(beast::get_lowest_layer(channel->stream()));
  auto upgraded = co_await upgrade(channel->stream(), target);
  if (!upgraded) co_return std::unexpected(upgraded.error());
  co_return channel;
}

// An IP literal is matched against the certificate's IP entries and sent without SNI, which
// carries only host names. A name is sent as SNI and matched against the certificate's names, with
// a wildcard allowed only as a whole label.
void check_peer_name(SSL* ssl, const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
}

asio::awaitable<std::expected<std::shared_ptr<WsChannel>, WsError>> open_tls(const Target& target, bool ssl_verify) {
  auto endpoints = co_await resolve(target);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  // The context pointer is copied before the settings are moved into the channel, because the
  // stream is built from *context in that same call.
  TlsSettings tls = tls_connector(ssl_verify);
  auto context = tls.context;
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<BeastChannel<TlsStream>>(std::move(tls), ex, *context);
  auto& ssl_stream = channel->stream().next_layer();
  SSL* ssl = ssl_stream.native_handle();
  // Set on the SSL object before connecting, so it is in place for the handshake. Without
  // verification a host name still goes out as SNI, but no name is checked here.
  if (ssl_verify) {
    check_peer_name(ssl, target.host);
  } else {
    error_code ip_ec;
    asio::ip::make_address(target.host, ip_ec);
    if (ip_ec) SSL_set_tlsext_host_name(ssl, target.host.c_str());
  }
  error_code ec;
  co_await beast::get_lowest_layer(channel->stream())
      .async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(handshake_error(ec));
  send_without_delay(beast::get_lowest_layer(channel->stream()));
  co_await ssl_stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  // TLS failures get their own detail text, so the log tells them apart from TCP and upgrade
  // failures.
  if (ec) co_return std::unexpected(handshake_error(ec, "TLS error: " + ec.message()));
  auto upgraded = co_await upgrade(channel->stream(), target);
  if (!upgraded) co_return std::unexpected(upgraded.error());
  co_return channel;
}

// Unreserved characters stay and the rest are percent-encoded: a b&c becomes a%20b%26c.
std::string encode_query_value(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

}  // namespace

// Joins outermost first with ": ", e.g. WebSocket handshake failed: HTTP error: 403; an empty
// chain gives an empty string.
std::string WsError::long_form() const {
  std::string out;
  for (const auto& message : chain) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

// The copy keeps code and status; only outer is placed before the existing messages.
WsError WsError::wrapped(std::string outer) const {
  WsError out = *this;
  out.chain.insert(out.chain.begin(), std::move(outer));
  return out;
}

asio::awaitable<std::string> wait_for_client_id(const WsClientConfig& config) {
  const std::string& name = config.client_id_env_var;
  for (std::uint32_t checks = 0;; ++checks) {
    const char* raw = vq_infra::process::env_setting(name.c_str());
    std::string value;
    // A value that is not valid UTF-8 counts as unset, and trimming means a value of only blanks
    // keeps it waiting.
    if (raw && vq_infra::text::is_valid_utf8(raw)) value = std::string(vq_infra::text::trim_white_space(raw));
    if (!value.empty()) {
      if (checks == 0) {
        VQ_INFO(kTarget, "Client ID obtained: {}={}", name, mask_client_id(value));
      } else {
        VQ_INFO(kTarget, "Client ID obtained after {} retries: {}={}, proceeding to connect", checks, name,
                mask_client_id(value));
      }
      co_return value;
    }
    // Warns on the first miss and then every tenth retry: checks 10, about 20 s in, logs attempt
    // 11.
    if (checks == 0) {
      VQ_WARN(kTarget,
              "[{}] is not set \u2014 WebSocket connection is UNAVAILABLE. Will retry every 2s until the env var is "
              "set.",
              name);
    } else if (checks % 10 == 0) {
      VQ_WARN(kTarget, "Still waiting for [{}] (attempt {})", name, checks + 1);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::string connection_url(const WsClientConfig& config, std::string_view client_id) {
  return config.server_url + "?client_id=" + encode_query_value(client_id) +
         "&version=" + encode_query_value(config.version);
}

asio::awaitable<std::expected<std::shared_ptr<WsChannel>, WsError>> connect(const WsClientConfig& config,
                                                                            std::string_view client_id) {
  // The full URL with the unmasked id is only parsed, never logged; the log line rebuilds it with
  // the id masked.
  const std::string url = connection_url(config, client_id);
  VQ_INFO(kTarget, "Connecting to WebSocket server: {}?client_id={}&version={}", config.server_url,
          mask_client_id(client_id), encode_query_value(config.version));
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(target.error());
  std::expected<std::shared_ptr<WsChannel>, WsError> opened;
  if (target->tls) {
    // TLS is chosen by the URL scheme alone; ssl_verify matters only on this branch.
    opened = co_await open_tls(*target, config.ssl_verify);
  } else {
    opened = co_await open_plain(*target);
  }
  if (opened) VQ_INFO(kTarget, "WebSocket connected");
  co_return opened;
}

}  // namespace vq_server::websocket
