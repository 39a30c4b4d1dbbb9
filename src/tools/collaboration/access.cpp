/*
 * Builds and sends the collaboration tools' JSON requests and turns each answer into its JSON or a
 * failure text. Both request functions share json_request for headers and code_is_200 for success,
 * and both stop at the first failed step: send, body read, parse, code check. direct_post sorts
 * failures into three kinds, while guarded_request adds a query string and rejects a 401 before
 * reading the body.
 */
#include "tools/collaboration/access.h"

#include "core/utils/utf8.h"
#include "tools/utils/paths.h"
#include "infra/text/url_text.h"

#include <fmt/format.h>

#include <cctype>

namespace vq_tools::collaboration {

namespace http = vq_infra::http_client;

namespace {

// The key goes on every request and the JSON content type is sent even without a body; the body is
// serialized only when present, so a GET carries none.
http::Request json_request(const CollaborationService& service, const std::string& method, std::string url,
                           const std::optional<Json>& body) {
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}, {"X-Api-Key", service.api_key}};
  if (body) request.body = vq_infra::json::to_string(*body);
  return request;
}

// Only an object whose "code" is a JSON integer equal to 200 passes: {"code":"200"},
// {"code":200.0} and a bare array all fail.
bool code_is_200(const Json& answer) {
  if (!answer.is_object()) return false;
  const auto it = answer.find("code");
  return it != answer.end() && it->is_number_integer() && it->get<std::int64_t>() == 200;
}

}  // namespace

CollaborationService CollaborationService::make(const std::string& api_base_url, std::string api_key) {
  CollaborationService service;
  service.api_base_url = vq_tools::utils::without_trailing_slashes(api_base_url);
  service.api_key = std::move(api_key);
  service.client = *http::HttpClient::create({.total_timeout = std::chrono::seconds(30)});
  return service;
}

boost::asio::awaitable<std::expected<Json, DirectFailure>> direct_post(const CollaborationService& service,
                                                                       const std::string& path, const Json& body) {
  // The HTTP status is never inspected here; a failed send and a failed body read are both Request
  // failures with the same prefix.
  auto request = json_request(service, "POST", service.api_base_url + path, std::optional<Json>(body));
  auto response = co_await service.client->send(std::move(request));
  if (!response) {
    const std::string detail = response.error().message;
    co_return std::unexpected(DirectFailure{DirectFailure::Kind::Request, "Request failed: " + detail, detail});
  }
  auto text = co_await response->read_all();
  if (!text) {
    const std::string detail = text.error().message;
    co_return std::unexpected(DirectFailure{DirectFailure::Kind::Request, "Request failed: " + detail, detail});
  }
  auto answer = vq_infra::json::parse(*text);
  if (!answer) {
    const std::string detail = answer.error().message;
    co_return std::unexpected(
        DirectFailure{DirectFailure::Kind::Parse, "Failed to parse response: " + detail, detail});
  }
  if (code_is_200(*answer)) co_return std::move(*answer);
  // Each field falls back unless its type is right: {"code":403,"msg":"denied"} gives "API error:
  // code=403, msg=denied", while {"code":"403"} gives "API error: code=0, msg=unknown".
  std::int64_t code = 0;
  std::string msg = "unknown";
  if (answer->is_object()) {
    if (auto c = answer->find("code"); c != answer->end() && c->is_number_integer()) code = c->get<std::int64_t>();
    if (auto m = answer->find("msg"); m != answer->end() && m->is_string()) msg = m->get<std::string>();
  }
  const std::string text_out = fmt::format("API error: code={}, msg={}", code, msg);
  co_return std::unexpected(DirectFailure{DirectFailure::Kind::Api, text_out, text_out});
}

boost::asio::awaitable<std::expected<Json, std::string>> guarded_request(const CollaborationService& service,
                                                                         const std::string& method,
                                                                         const std::string& path,
                                                                         const std::optional<Json>& body,
                                                                         const QueryPairs& query) {
  std::string url = service.api_base_url + path;
  // Pairs are appended in order, the first after "?" and the rest after "&", names and values
  // form-encoded; an empty list leaves base plus path.
  for (std::size_t i = 0; i < query.size(); ++i)
    url += (i == 0 ? "?" : "&") + vq_infra::text::form_encode(query[i].first) + "=" +
           vq_infra::text::form_encode(query[i].second);
  auto request = json_request(service, method, std::move(url), body);
  auto response = co_await service.client->send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  // The 401 is reported before the body is read, so whatever the service wrote there is dropped.
  if (response->status() == 401) co_return std::unexpected(std::string("Authentication failed (X-Api-Key rejected)"));
  auto text = co_await response->read_all();
  if (!text) co_return std::unexpected(text.error().message);
  auto answer = vq_infra::json::parse(*text);
  if (!answer) co_return std::unexpected(answer.error().message);
  if (code_is_200(*answer)) co_return std::move(*answer);
  // Values are written as JSON, so strings keep their quotes: {"code":500,"msg":"busy"} gives
  // code=500, msg="busy"; a missing member, or any member of a non-object answer, shows as null.
  auto member = [&](const char* key) {
    if (!answer->is_object()) return std::string("null");
    const auto it = answer->find(key);
    return it == answer->end() ? std::string("null") : vq_infra::json::to_string(*it);
  };
  co_return std::unexpected(fmt::format("API error: code={}, msg={}", member("code"), member("msg")));
}

namespace {
// Byte offset of the character numbered `k` (counted from 0).
std::size_t char_offset(std::string_view text, std::size_t k) {
  // Only bytes that begin a character are counted, UTF-8 continuation bytes (10xxxxxx) are
  // skipped, so the offset never lands inside a character; asking past the end gives the text's
  // size.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == k) return i;
  }
  return text.size();
}
}  // namespace

std::string message_digest(const std::string& content) {
  const std::size_t count = vq_core::utils::char_count(content);
  // Example: 100 characters give the first 70, "...(10 chars omitted)...", then the last 20;
  // multi-byte characters stay whole.
  if (count <= 90) return content;
  const std::string_view text(content);
  return fmt::format("{}...({} chars omitted)...{}", text.substr(0, char_offset(text, 70)), count - 90,
                     text.substr(char_offset(text, count - 20)));
}

std::string plain_identity(std::string text) {
  std::erase_if(text, [](char c) { return c == '`' || c == '\n' || c == '\r'; });
  return text;
}

}  // namespace vq_tools::collaboration
