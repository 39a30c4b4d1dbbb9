#pragma once
// CORS for the browser front end: any origin, no credentials. OPTIONS is
// answered here and never reaches a route.
#include "server/http/message.h"

namespace vq_server::middleware {

asio::awaitable<http::Response> cors(http::Request& req, const http::Next& next);

}  // namespace vq_server::middleware
