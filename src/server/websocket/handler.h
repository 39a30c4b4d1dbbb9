#pragma once
// What the client does with each message the service sends: answers pings,
// relays HTTP requests to this server's own API on loopback and follows an
// agent's event stream back line by line. Every reply goes onto the
// connection's reply queue; a relay whose connection has gone ends quietly.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "server/websocket/buffer_pool.h"
#include "server/websocket/frame_queue.h"
#include "server/websocket/protocol.h"

namespace vq_infra::http_client {
class HttpClient;
}

namespace vq_server::websocket {

struct HandlerState {
  mutable std::shared_mutex mutex;
  std::optional<std::string> agent_id;  // guarded by mutex
};

// Copies share the HTTP client and the state.
struct MessageHandler {
  std::string local_base_url;  // "http://127.0.0.1:<port>"
  std::uint16_t local_port = 0;
  std::shared_ptr<vq_infra::http_client::HttpClient> http_client;
  std::shared_ptr<HandlerState> state = std::make_shared<HandlerState>();
  // Room of large answers, given back once their frames are written.
  std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>();

  static MessageHandler for_port(std::uint16_t port, std::shared_ptr<vq_infra::http_client::HttpClient> client);
  void set_agent_id(std::string agent_id) const;
  // The registered agent id, or "unknown" before the first registration.
  std::string agent_id() const;
};

// A failure of a relay: `message` reaches the service, the chain the log.
struct RelayError {
  std::string message;
  std::string cause;  // empty when there is none
  std::string long_form() const { return cause.empty() ? message : message + ": " + cause; }
};

namespace handler {

// Parses one frame and acts on its type; relays run in tasks of their own.
boost::asio::awaitable<void> handle_message(MessageHandler handler, std::string text, FrameSender replies);

boost::asio::awaitable<void> handle_ping(MessageHandler handler, WsMessage ping, FrameSender replies);

boost::asio::awaitable<void> handle_http_request(MessageHandler handler, WsMessage request, FrameSender replies);
// The "http_response" reply, already written as its frame; the answer and
// the frame are counted in `room` before they are held.
boost::asio::awaitable<std::expected<OutboundFrame, RelayError>> relay_http_request(const MessageHandler& handler,
                                                                                   const WsMessage& request,
                                                                                   ReplyRoom& room);

boost::asio::awaitable<void> handle_chat_stream(MessageHandler handler, WsMessage request, FrameSender replies);

// Answers larger than this go to object storage instead of inline.
inline constexpr std::size_t kLargeBinaryThreshold = 5'242'880;

}  // namespace handler
}  // namespace vq_server::websocket
