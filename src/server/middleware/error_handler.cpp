#include "server/middleware/error_handler.h"

#include "infra/log/log.h"

#include <cctype>

namespace vq_server::middleware {

namespace {
constexpr const char* kTarget = "vq_server::middleware::error_handler";

// A webhook token in a path is the webhook's credential: logs show only its prefix.
std::string mask_tokens(std::string uri) {
  for (auto at = uri.find("whk_"); at != std::string::npos; at = uri.find("whk_", at + 7)) {
    auto end = at + 4;
    while (end < uri.size() && std::isxdigit(static_cast<unsigned char>(uri[end]))) ++end;
    uri.replace(at + 4, end - at - 4, "***");
  }
  return uri;
}
}  // namespace

asio::awaitable<http::Response> error_handler(http::Request& req, const http::Next& next) {
  // The handler may move out of the request; keep what the log line needs.
  std::string method = req.method;
  std::string uri = mask_tokens(req.target);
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
