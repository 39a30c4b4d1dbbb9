/*
 * Adds open CORS headers to every answer. An OPTIONS request gets an empty 200 with allow-origin
 * "*", the allowed methods and request headers, and the chain after this layer is never called for
 * it. Any other request runs the rest of the chain, and its response gets allow-origin and the
 * exposed headers.
 */
#include "server/middleware/cors.h"

namespace vq_server::middleware {

namespace {
constexpr const char* kAllowMethods = "GET,POST,PUT,DELETE,PATCH,OPTIONS,HEAD";
constexpr const char* kAllowHeaders =
    "content-type,authorization,accept,origin,user-agent,cache-control,x-project-path,"
    "x-project-dir-name,x-chat-id,x-request-id,x-session-id,x-agent-client-id";
constexpr const char* kExposeHeaders = "content-type,x-request-id,x-session-id";
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";
}  // namespace

asio::awaitable<http::Response> cors(http::Request& req, const http::Next& next) {
  if (req.method == "OPTIONS") {
    auto resp = http::Response::empty(200);
    resp.headers.add("access-control-allow-origin", "*");
    resp.headers.add("access-control-allow-methods", kAllowMethods);
    resp.headers.add("access-control-allow-headers", kAllowHeaders);
    resp.headers.add("vary", kVary);
    co_return resp;
  }
  auto resp = co_await next(req);
  // set replaces whatever the handler put there, while vary is appended so the handler's own Vary
  // values stay.
  resp.headers.set("access-control-allow-origin", "*");
  resp.headers.set("access-control-expose-headers", kExposeHeaders);
  resp.headers.add("vary", kVary);
  co_return resp;
}

}  // namespace vq_server::middleware
