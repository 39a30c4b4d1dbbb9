#pragma once
// Calls a router's handler the way the server would, without a socket: the
// request gets its path, query, headers and body, the route's parameters,
// and the answer comes back with its status, content type and body.
#include <string>
#include <vector>

#include "infra/json/json.h"
#include "server/http/router.h"
#include "support/run_async.h"

namespace vq_test {

struct RouteReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;

  vq_infra::json::Json json() const { return vq_infra::json::parse(body).value(); }
};

struct RouteCall {
  std::string method = "POST";
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
};

inline RouteReply call_route(const vq_server::http::Router& router, const RouteCall& call) {
  vq_server::http::Request req;
  req.method = call.method;
  req.target = call.target;
  const auto q = call.target.find('?');
  req.path = call.target.substr(0, q);
  req.query = q == std::string::npos ? "" : call.target.substr(q + 1);
  for (const auto& [name, value] : call.headers) req.headers.add(name, value);
  req.body = call.body;
  auto match = router.match(call.method, req.path);
  req.params = match.params;
  auto response = run_async((*match.handler)(req));
  return {response.status, std::string(response.headers.get("content-type").value_or("")), response.body};
}

}  // namespace vq_test
