#include "server/middleware/error_handler.h"

#include "infra/log/log.h"

namespace vq_server::middleware {

namespace {
constexpr const char* kTarget = "vq_server::middleware::error_handler";
}

asio::awaitable<http::Response> error_handler(http::Request& req, const http::Next& next) {
  // The handler may move out of the request; keep what the log line needs.
  std::string method = req.method;
  std::string uri = req.target;
  http::Response resp = co_await next(req);
  const unsigned s = resp.status;
  if (s == 404) {
    VQ_WARN(kTarget, "HTTP {} {} - {}", s, method, uri);
  } else if (s == 422) {
    VQ_ERROR(kTarget, "HTTP {} {} {} - Request validation/deserialization failed", s, method, uri);
  } else if (s >= 400 && s < 500) {
    VQ_WARN(kTarget, "HTTP {} {} {} - Client error", s, method, uri);
  } else if (s >= 500 && s < 600) {
    VQ_ERROR(kTarget, "HTTP {} {} {} - Server error", s, method, uri);
  }
  co_return resp;
}

asio::awaitable<http::Response> not_found_fallback(http::Request&) {
  VQ_ERROR(kTarget, "404 Not Found - endpoint does not exist");
  co_return http::Response::json(
      404, R"({"error":"Not Found","message":"The requested endpoint does not exist","status":404})");
}

}  // namespace vq_server::middleware
