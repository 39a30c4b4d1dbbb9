#pragma once
// The life of the chat-socket client: one connection at a time, registered,
// kept alive with application pings, read until it ends, then replaced: at
// once after a clean end, 2 seconds after a failure, never after the service
// refuses the upgrade with a 4xx status.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/websocket/connection.h"
#include "server/websocket/frame_queue.h"
#include "server/websocket/handler.h"

namespace vq_server::websocket {

class WsClient {
 public:
  WsClient(MessageHandler handler, std::shared_ptr<const WsClientConfig> config)
      : handler_(std::move(handler)), config_(std::move(config)) {}

  // Returns only after a fatal refusal.
  boost::asio::awaitable<void> run();
  // One connection's life: success when it ended cleanly.
  boost::asio::awaitable<std::expected<void, WsError>> connect_and_run(const std::string& client_id);

  const MessageHandler& handler() const { return handler_; }

 private:
  MessageHandler handler_;
  std::shared_ptr<const WsClientConfig> config_;
};

// The log name of a close code ("Going Away"; "Unknown" for private codes).
std::string_view close_code_name(unsigned code);

// The error lines describing a failed read, one log record each.
std::vector<std::string> read_error_lines(const boost::system::error_code& ec);

// True when the service answered the upgrade with a 4xx status.
bool is_fatal(const WsError& error);

}  // namespace vq_server::websocket
