/*
 * Talks to an S3-compatible bucket with single signed requests. from_env assembles the settings
 * from the environment, deriving each default from values read earlier. signed_request builds a
 * path-style URL with the payload-hash header and SigV4 credentials, and put_object and get_object
 * send it through a fresh HTTP client. Errors come back as plain text: either the transport's
 * message or "HTTP <code> <reason>".
 */
#include "infra/object_storage/object_storage.h"

#include <fmt/format.h>

#include <cstdlib>

#include "infra/http_client/http_client.h"
#include "infra/process/secret_settings.h"

namespace vq_infra::object_storage {

namespace {

// An empty variable counts as unset and gives the fallback.
std::string env_or(const char* name, std::string fallback) {
  const char* value = vq_infra::process::env_setting(name);
  return value && *value ? std::string(value) : std::move(fallback);
}

std::string trim_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

StorageSettings StorageSettings::from_env() {
  StorageSettings s;
  s.region = env_or("OBJECT_STORAGE_REGION", "na-siliconvalley");
  s.bucket = env_or("OBJECT_STORAGE_BUCKET", "velquin-assets");
  s.endpoint = trim_slash(env_or("OBJECT_STORAGE_ENDPOINT", fmt::format("https://cos.{}.myqcloud.com", s.region)));
  s.secret_id = env_or("OBJECT_STORAGE_SECRET_ID", "");
  s.secret_key = env_or("OBJECT_STORAGE_SECRET_KEY", "");
  s.public_url = trim_slash(env_or("OBJECT_STORAGE_PUBLIC_URL", fmt::format("{}/{}", s.endpoint, s.bucket)));
  s.cdn_url = trim_slash(env_or("OBJECT_STORAGE_CDN_URL", s.public_url));
  return s;
}

// The key is inserted as given, without escaping.
std::string StorageSettings::public_object_url(std::string_view key) const {
  return fmt::format("{}/{}", public_url, key);
}

namespace {

// The SigV4 scope string names the region and the s3 service; the id and secret travel with the
// request so the client can sign it, including the x-amz-content-sha256 header.
http_client::Request signed_request(const StorageSettings& settings, std::string method, std::string_view key,
                                    std::string payload_hash) {
  http_client::Request request;
  request.method = std::move(method);
  // Path-style addressing works with every S3-compatible service.
  request.url = fmt::format("{}/{}/{}", settings.endpoint, settings.bucket, key);
  // S3 wants the payload's hash in its own header (and signed with the rest).
  request.headers.emplace_back("x-amz-content-sha256", std::move(payload_hash));
  request.sigv4 = http_client::Request::SigV4{fmt::format("aws:amz:{}:s3", settings.region), settings.secret_id,
                                              settings.secret_key};
  return request;
}

std::string status_error(long status) {
  return fmt::format("HTTP {} {}", status, http_client::reason_phrase(status));
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> put_object(const StorageSettings& settings, std::string key,
                                                                    std::string body, std::string content_type) {
  // A new client is made on every call, with a five-minute total timeout for large bodies;
  // get_object uses the client's default options instead.
  auto client = http_client::HttpClient::create(http_client::Options{.total_timeout = std::chrono::seconds(300)});
  if (!client) co_return std::unexpected(client.error().message);
  // The body is sent unhashed: hashing megabytes buys nothing over TLS.
  auto request = signed_request(settings, "PUT", key, "UNSIGNED-PAYLOAD");
  request.headers.emplace_back("Content-Type", std::move(content_type));
  request.body = std::move(body);
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  // A status outside 2xx is returned before the body is read.
  if (response->status() < 200 || response->status() > 299) co_return std::unexpected(status_error(response->status()));
  // The answer's body is read to the end even though it is discarded, and a failure while reading
  // it makes the PUT report an error.
  auto drained = co_await response->read_all();
  if (!drained) co_return std::unexpected(drained.error().message);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::string, std::string>> get_object(const StorageSettings& settings,
                                                                           std::string key) {
  auto client = http_client::HttpClient::create();
  if (!client) co_return std::unexpected(client.error().message);
  // The hash of the empty body of a GET.
  auto request =
      signed_request(settings, "GET", key, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  if (response->status() < 200 || response->status() > 299) co_return std::unexpected(status_error(response->status()));
  auto body = co_await response->read_all();
  if (!body) co_return std::unexpected(body.error().message);
  co_return std::move(*body);
}

}  // namespace vq_infra::object_storage
