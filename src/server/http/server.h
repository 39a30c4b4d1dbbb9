#pragma once
// The HTTP/1.1 server: one coroutine per connection on its own strand, so a
// connection costs memory, not a thread. Bodies are read with the matched
// route's limit; streaming responses go out chunked, one write at a time (a
// slow reader slows the producer instead of growing a buffer); WebSocket
// upgrades hand the socket to the endpoint.
#include "server/http/router.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <memory>

namespace vq_server::http {

class Server {
 public:
  Server(asio::io_context& io, std::shared_ptr<const Router> router);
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
