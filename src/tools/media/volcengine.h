#pragma once
// The Volcengine visual API ("CVProcess"): builds the JSON body, signs the
// request with the vendor's HMAC-SHA256 scheme (date-scoped signing key) and
// hands back the parsed answer without judging it.
#include "core/tools/tool.h"
#include "infra/http_client/http_client.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace vq_tools::media {

using vq_core::tools::Json;

// A signed CVProcess request, ready to send.
struct VolcengineRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
  std::string canonical_request;  // what was signed, for the debug log
};

// The authority of an endpoint URL ("host" or "host:port"): the Host header
// libcurl sends, and so the host that is signed.
std::string endpoint_authority(const std::string& endpoint);

// Signs `body` for `endpoint` (path "/") at the UTC time `at`.
VolcengineRequest sign_cv_process(const std::string& access_key_id, const std::string& secret_access_key,
                                  const std::string& endpoint, std::string body,
                                  std::chrono::system_clock::time_point at);

// {params' keys..., "req_key": req_key}: a non-object `params` counts as {}.
Json cv_process_body(const std::string& req_key, const Json& params);

class VolcengineClient {
 public:
  // `endpoint` is the API's base URL (VOLC_VISUAL_ENDPOINT).
  VolcengineClient(std::string access_key_id, std::string secret_access_key, std::string endpoint,
                   std::shared_ptr<vq_infra::http_client::HttpClient> client,
                   std::chrono::milliseconds timeout = std::chrono::seconds(120));

  // The answer document, whatever its status; the error text starts with
  // "Failed to send request to Volcengine API: ".
  boost::asio::awaitable<std::expected<Json, std::string>> cv_process(std::string req_key, Json params) const;

 private:
  std::string access_key_id_;
  std::string secret_access_key_;
  std::string endpoint_;
  std::shared_ptr<vq_infra::http_client::HttpClient> client_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vq_tools::media
