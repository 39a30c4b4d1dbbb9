#include "server/websocket/oss.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "infra/http_client/http_client.h"
#include "infra/log/log.h"
#include "infra/object_storage/object_storage.h"
#include "server/websocket/protocol.h"

namespace vq_server::websocket::oss {

namespace asio = boost::asio;
namespace http_client = vq_infra::http_client;

namespace {
constexpr const char* kTarget = "vq_server::websocket::oss";
constexpr auto kTransferTimeout = std::chrono::seconds(300);
}  // namespace

std::string transfer_segment(std::string_view trace_id) {
  // Unreserved bytes stay: a store canonicalizes a signed path the same way.
  std::string segment = boost::urls::encode(trace_id, boost::urls::unreserved_chars);
  // An empty segment, "." and ".." name no folder of their own: browsers,
  // fetch and most URL libraries fold a dot segment (escaped as "%2E" too)
  // into the one before it, so the URL handed out would name another object
  // than the one stored. One name in every client's reading, whatever the id.
  if (segment.empty() || segment == "." || segment == "..") segment.insert(0, "_");
  return segment;
}

std::string transfer_key(std::string_view trace_id) {
  return fmt::format("{}{}/{}.bin", kTransferKeyPrefix, transfer_segment(trace_id), protocol::new_uuid());
}

asio::awaitable<std::expected<std::string, TransferError>> upload_binary(std::string body, std::string trace_id) {
  const std::string key = transfer_key(trace_id);
  VQ_INFO(kTarget, "Uploading {} bytes to OSS (async): {}", body.size(), key);
  const auto settings = vq_infra::object_storage::StorageSettings::from_env();
  auto stored = co_await vq_infra::object_storage::put_object(settings, key, std::move(body), "application/octet-stream");
  if (!stored) co_return std::unexpected(TransferError{"Failed to upload to COS", stored.error()});
  std::string url = settings.public_object_url(key);
  VQ_INFO(kTarget, "Binary uploaded to OSS: {}", url);
  co_return url;
}

asio::awaitable<std::expected<std::string, TransferError>> download_binary(std::string url) {
  // A signed URL's query is a credential: it stays out of the log.
  VQ_INFO(kTarget, "Downloading binary from URL (async): {}",
          vq_infra::log::redact_url(std::string_view(url).substr(0, url.find('?'))));
  // Only the web: a file: or other URL would read from this machine.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
    co_return std::unexpected(TransferError{"Failed to send download request", "only http and https URLs are fetched"});
  auto client = http_client::HttpClient::create(http_client::Options{.total_timeout = kTransferTimeout});
  if (!client) co_return std::unexpected(TransferError{"Failed to build HTTP client", client.error().message});
  http_client::Request request;
  request.method = "GET";
  request.url = std::move(url);
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return std::unexpected(TransferError{"Failed to send download request", response.error().message});
  // An error page is not the body that was meant.
  if (response->status() < 200 || response->status() > 299)
    co_return std::unexpected(TransferError{
        "Download answered with an error status",
        fmt::format("HTTP {} {}", response->status(), http_client::reason_phrase(response->status()))});
  auto body = co_await response->read_all();
  if (!body) co_return std::unexpected(TransferError{"Failed to read response body", body.error().message});
  VQ_INFO(kTarget, "Downloaded {} bytes from URL", body->size());
  co_return std::move(*body);
}

}  // namespace vq_server::websocket::oss
