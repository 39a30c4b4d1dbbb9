#pragma once
// One chat-socket connection: finding the machine's client id, the
// connection URL, and the TCP, TLS and WebSocket handshakes. What is opened
// is handed back as a `WsChannel`, whose one reader and one writer may run at
// the same time on the channel's strand.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_server::websocket {

// A failure with its chain of messages, outermost first. `code` is the
// lowest layer's error; `http_status` is set when the service answered the
// upgrade with an ordinary HTTP response.
struct WsError {
  std::vector<std::string> chain;
  boost::system::error_code code;
  std::optional<unsigned> http_status;

  std::string short_form() const { return chain.empty() ? std::string() : chain.front(); }
  std::string long_form() const;
  WsError wrapped(std::string outer) const;
};

struct WsClientConfig {
  std::string server_url;
  std::string client_id_env_var;
  std::string version;
  std::chrono::seconds heartbeat_interval{30};
  bool ssl_verify = true;
  bool enable_application_ping = true;
};

enum class ControlKind { Ping, Pong };

class WsChannel {
 public:
  virtual ~WsChannel() = default;
  // One whole message into `buffer`; `got_text` tells its kind afterwards.
  virtual boost::asio::awaitable<boost::system::error_code> read(boost::beast::flat_buffer& buffer) = 0;
  virtual bool got_text() const = 0;
  virtual boost::asio::awaitable<boost::system::error_code> write_text(std::string_view text) = 0;
  // While held, what is written leaves in full TCP segments; releasing sends
  // the rest at once. For many small messages written back to back.
  virtual void hold_segments(bool hold) = 0;
  // The Close frame's code and reason, once one was received.
  virtual boost::beast::websocket::close_reason close_reason() const = 0;
  // Pings and pongs the service sends, seen while reading; the WebSocket
  // layer answers pings itself.
  virtual void on_control(std::function<void(ControlKind, std::size_t)> callback) = 0;
};

// The value of the client-id variable with blanks trimmed; waits, reading it
// again every 2 seconds, while it is unset or blank.
boost::asio::awaitable<std::string> wait_for_client_id(const WsClientConfig& config);

// server_url + "?client_id=" + id + "&version=" + version, both values
// percent-encoded as query values.
std::string connection_url(const WsClientConfig& config, std::string_view client_id);

// Logs the URL with the client id masked, builds the TLS settings and runs
// the handshakes; errors carry "WebSocket handshake failed" outermost.
boost::asio::awaitable<std::expected<std::shared_ptr<WsChannel>, WsError>> connect(const WsClientConfig& config,
                                                                                   std::string_view client_id);

}  // namespace vq_server::websocket
