/*
 * Builds, signs and sends CVProcess calls to the visual API. cv_process_body merges the caller's
 * parameters with req_key. sign_cv_process turns the serialized body into a URL, ordered headers
 * and a signature from a date-scoped HMAC-SHA256 key chain. VolcengineClient::cv_process runs
 * both, sends the result through the shared HTTP client and parses the reply as JSON. The string
 * that is hashed is the string that is sent, and the signed host comes from the same endpoint the
 * URL is built from, so the two must not be changed apart.
 */
#include "tools/media/volcengine.h"

#include "infra/crypto/digest.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "infra/time/utc_format.h"
#include "tools/utils/paths.h"

#include <fmt/format.h>

namespace vq_tools::media {
namespace {

namespace crypto = vq_infra::crypto;
namespace http = vq_infra::http_client;
constexpr const char* kTarget = "vq_tools::media::volcengine";
constexpr const char* kRegion = "cn-north-1";
constexpr const char* kService = "cv";
// kQuery appears both in the signed canonical request and in the sent URL, so the two copies are
// always byte-identical.
constexpr const char* kQuery = "Action=CVProcess&Version=2022-08-31";
// Lowercase, semicolon-joined and sorted; it must name exactly the headers written into
// canonical_headers, in the same order.
constexpr const char* kSignedHeaders = "content-type;host;x-content-sha256;x-date";

}  // namespace

std::string endpoint_authority(const std::string& endpoint) {
  std::string_view rest(endpoint);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

// A non-object params is replaced by an empty object, and a req_key already among params is
// overwritten by the argument.
Json cv_process_body(const std::string& req_key, const Json& params) {
  Json body = params.is_object() ? params : Json::object();
  body["req_key"] = req_key;
  return body;
}

VolcengineRequest sign_cv_process(const std::string& access_key_id, const std::string& secret_access_key,
                                  const std::string& endpoint, std::string body,
                                  std::chrono::system_clock::time_point at) {
  const std::string x_date = vq_infra::time::format_utc(at, "%Y%m%dT%H%M%SZ");
  // The first eight characters of x_date are its YYYYMMDD part, used in the scope and as the first
  // message of the key chain.
  const std::string short_date = x_date.substr(0, 8);
  // Hashes the exact body bytes; the hash is both a signed header and the last canonical line, so
  // the body must not change after this point.
  const std::string payload_hash = crypto::hex(crypto::sha256(body));
  const std::string host = endpoint_authority(endpoint);
  const std::string canonical_headers = fmt::format(
      "content-type:application/json\nhost:{}\nx-content-sha256:{}\nx-date:{}\n", host, payload_hash, x_date);
  // Canonical form: method, path "/", query, header block (already ending in a newline, so a blank
  // line follows), signed header list, payload hash.
  const std::string canonical_request =
      fmt::format("POST\n/\n{}\n{}\n{}\n{}", kQuery, canonical_headers, kSignedHeaders, payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/request", short_date, kRegion, kService);
  const std::string string_to_sign =
      fmt::format("HMAC-SHA256\n{}\n{}\n{}", x_date, scope, crypto::hex(crypto::sha256(canonical_request)));
  // Key chain: HMAC of the date under the secret, then of region, service and "request", each
  // result keying the next; intermediate keys stay raw bytes and only the final signature is
  // hex-encoded.
  std::string key = crypto::hmac_sha256(secret_access_key, short_date);
  for (const char* step : {kRegion, kService, "request"}) key = crypto::hmac_sha256(key, step);
  const std::string signature = crypto::hex(crypto::hmac_sha256(key, string_to_sign));

  VolcengineRequest request;
  request.url = vq_tools::utils::without_trailing_slashes(endpoint) + "/?" + kQuery;
  request.headers = {
      {"X-Date", x_date},
      {"Authorization", fmt::format("HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", access_key_id,
                                    scope, kSignedHeaders, signature)},
      {"X-Content-Sha256", payload_hash},
      {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.canonical_request = canonical_request;
  return request;
}

VolcengineClient::VolcengineClient(std::string access_key_id, std::string secret_access_key, std::string endpoint,
                                   std::shared_ptr<http::HttpClient> client, std::chrono::milliseconds timeout)
    : access_key_id_(std::move(access_key_id)),
      secret_access_key_(std::move(secret_access_key)),
      endpoint_(std::move(endpoint)),
      client_(std::move(client)),
      timeout_(timeout) {
  VQ_INFO(kTarget, "Volcengine client initialized with ak_len={}, sk_len={}", access_key_id_.size(),
          secret_access_key_.size());
}

// Returns the parsed document whatever the HTTP status; errors come only from sending, reading or
// JSON parsing, each wrapped by fail with the same prefix.
boost::asio::awaitable<std::expected<Json, std::string>> VolcengineClient::cv_process(std::string req_key,
                                                                                     Json params) const {
  const Json body = cv_process_body(req_key, params);
  std::string text = vq_infra::json::to_string(body);
  VQ_INFO(kTarget, "Calling Volcengine CVProcess API: req_key={}, params={}", req_key, text);
  // The timestamp is read once here; X-Date and the scope date both come from this one value.
  auto signed_request =
      sign_cv_process(access_key_id_, secret_access_key_, endpoint_, std::move(text), std::chrono::system_clock::now());
  VQ_DEBUG(kTarget, "Canonical request: {}", signed_request.canonical_request);
  http::Request request;
  request.url = signed_request.url;
  request.headers = std::move(signed_request.headers);
  request.body = std::move(signed_request.body);
  request.timeout = timeout_;
  auto fail = [](const std::string& cause) { return fmt::format("Failed to send request to Volcengine API: {}", cause); };
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return std::unexpected(fail(response.error().message));
  auto answer = co_await response->read_all();
  if (!answer) co_return std::unexpected(fail(answer.error().message));
  auto document = vq_infra::json::parse(*answer);
  if (!document) co_return std::unexpected(fail(document.error().message));
  VQ_INFO(kTarget, "Volcengine API response received");
  co_return std::move(*document);
}

}  // namespace vq_tools::media
