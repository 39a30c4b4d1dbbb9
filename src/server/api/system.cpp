#include "server/api/system.h"

namespace vq_server::api::system {

http::Handler health_handler() {
  return [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::json(200, R"({"status":"ok"})");
  };
}

}  // namespace vq_server::api::system
