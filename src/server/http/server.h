#pragma once
// The HTTP/1.1 server: one coroutine per connection on its own strand, so a
// connection costs memory, not a thread. Bodies are read with the matched
// route's limit; streaming responses go out chunked, one write at a time (a
// slow reader slows the producer instead of growing a buffer); WebSocket
// upgrades hand the socket to the endpoint. Framing follows HTTP/1.1 strictly:
// a body whose last transfer coding is not "chunked" is refused and the
// connection closed, "Expect: 100-continue" is answered before the body is
// read (or refused without reading it), and a target in absolute form is
// routed by its path.
#include "server/http/router.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>

namespace vq_server::http {

struct ServerOptions {
  // Connections served at once; further clients wait in the listen backlog.
  std::size_t max_connections = 10'000;
  // A response write that moves no byte for this long drops the connection;
  // a reader that keeps taking bytes, however slowly, is served to the end.
  std::chrono::milliseconds write_stall_timeout{std::chrono::seconds(60)};
};

// MAX_CONNECTIONS, else half the process's descriptor limit (at most 10,000):
// the other half stays free for the files, pipes and databases requests open.
std::size_t max_connections_from_env();

class Server {
 public:
  Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; gives the port actually bound (differs only for port 0).
  std::expected<std::uint16_t, std::string> bind(const asio::ip::tcp::endpoint& endpoint);
  // Accepts until stop(), then waits until every connection has closed.
  asio::awaitable<void> serve();
  // Graceful stop: no new connections; idle keep-alive connections close at
  // once, busy ones after the request in progress. Safe from any thread.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vq_server::http
