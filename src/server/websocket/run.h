#pragma once
// Start of the chat-socket client: once per process, after the listener is
// bound, as a detached task that ends with the process.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "core/config/domains/services.h"
#include "server/websocket/connection.h"

namespace vq_server::websocket {

// The client's settings from the `websocket` section and ENABLE_APPLICATION_PING.
WsClientConfig client_config(const vq_core::config::domains::websocket::WebSocketClientConfig& settings);

// Logs and ends at once when the client is disabled.
boost::asio::awaitable<void> run(std::uint16_t port);

// Spawns `run` on a strand of its own.
void start(const boost::asio::any_io_executor& executor, std::uint16_t port);

}  // namespace vq_server::websocket
