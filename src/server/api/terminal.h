#pragma once
// GET /ws/terminal: interactive shells over a WebSocket.
#include <memory>

#include "server/http/message.h"

namespace vq_server {
struct TerminalManager;
}

namespace vq_server::api::terminal {

http::Handler terminal_ws_handler(std::shared_ptr<TerminalManager> manager);

}  // namespace vq_server::api::terminal
