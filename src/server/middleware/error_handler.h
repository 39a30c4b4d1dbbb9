#pragma once
// The layer that logs every client and server error answer once, and the
// JSON answer for paths that match no route.
#include "server/http/message.h"

namespace vq_server::middleware {

asio::awaitable<http::Response> error_handler(http::Request& req, const http::Next& next);
asio::awaitable<http::Response> not_found_fallback(http::Request& req);

}  // namespace vq_server::middleware
