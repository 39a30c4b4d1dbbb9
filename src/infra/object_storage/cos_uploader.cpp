/*
 * Uploads one local file to a COS bucket with a single signed PUT. upload_file reads the whole
 * file on the blocking pool, builds the host and object URL from the settings, signs the request
 * with cos_authorization at the current second, and sends it through the shared HTTP client with
 * the uploader's timeout. cos_authorization chains three steps: the secret key signs the key-time
 * window, and the resulting sign key signs a string that holds the SHA-1 of the canonical request.
 * Success yields the object URL; every failure yields an UploadError.
 */
#include "infra/object_storage/cos_uploader.h"

#include "infra/async/blocking.h"
#include "infra/crypto/digest.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "infra/text/debug_form.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vq_infra::object_storage {
namespace {

namespace http = vq_infra::http_client;
constexpr const char* kTarget = "vq_infra::object_storage::cos";

// An unset variable and an empty one are treated alike, so COS_BUCKET set to "" counts as missing
// in from_env.
std::optional<std::string> setting(const char* name) {
  const char* value = vq_infra::process::env_setting(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

struct FileRead {
  bool ok = false;
  std::string bytes;
  std::string error;
};

// Reads the file in binary mode in one pass; ok is set only after both the open and the read
// succeed, and otherwise error names the step that failed.
FileRead read_whole(const std::filesystem::path& path) {
  FileRead read;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    read.error = fmt::format("cannot open {}", path.string());
    return read;
  }
  read.bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    read.error = fmt::format("cannot read {}", path.string());
    return read;
  }
  read.ok = true;
  return read;
}

// The signature is secret for an hour: the log shows everything but it.
std::string redacted(const std::string& authorization) {
  // Keeps everything before the signature (algorithm, id, key times) for the debug log; a value
  // with no q-signature field is hidden entirely.
  const auto at = authorization.find("&q-signature=");
  return at == std::string::npos ? "[redacted]" : authorization.substr(0, at) + "&q-signature=[redacted]";
}

}  // namespace

std::optional<CosSettings> CosSettings::from_env() {
  auto id = setting("COS_SECRET_ID");
  auto key = setting("COS_SECRET_KEY");
  auto bucket = setting("COS_BUCKET");
  // Id, key and bucket have no defaults, so any one of them missing gives nullopt; region, domain
  // and scheme keep the struct's defaults when unset.
  if (!id || !key || !bucket) return std::nullopt;
  CosSettings settings;
  settings.secret_id = *id;
  settings.secret_key = *key;
  settings.bucket = *bucket;
  if (auto region = setting("COS_REGION")) settings.region = *region;
  if (auto domain = setting("COS_DOMAIN")) settings.domain = *domain;
  if (auto scheme = setting("COS_SCHEME")) settings.scheme = *scheme;
  return settings;
}

// For example, now = 1000 gives "940;4600".
std::string cos_key_time(std::int64_t now) { return fmt::format("{};{}", now - 60, now + 3600); }

std::string cos_authorization(const CosSettings& settings, const std::string& host, const std::string& key,
                              std::int64_t now) {
  namespace crypto = vq_infra::crypto;
  // The same window is used below for both q-sign-time and q-key-time.
  const std::string key_time = cos_key_time(now);
  const std::string sign_key = crypto::hex(crypto::hmac_sha1(settings.secret_key, key_time));
  // The canonical request has the lower-case method, the key as a path with a leading slash, an
  // empty parameter list and host as the only signed header. This matches q-header-list=host and
  // the empty q-url-param-list in the final value.
  const std::string http_string = fmt::format("put\n/{}\n\nhost={}\n", key, host);
  VQ_DEBUG(kTarget, "HttpString: {}", http_string);
  const std::string string_to_sign = fmt::format("sha1\n{}\n{}\n", key_time, crypto::hex(crypto::sha1(http_string)));
  VQ_DEBUG(kTarget, "StringToSign: {}", string_to_sign);
  const std::string signature = crypto::hex(crypto::hmac_sha1(sign_key, string_to_sign));
  return fmt::format(
      "q-sign-algorithm=sha1&q-ak={}&q-sign-time={}&q-key-time={}&q-header-list=host&q-url-param-list=&q-signature={}",
      settings.secret_id, key_time, key_time, signature);
}

CosUploader::CosUploader(CosSettings settings, std::shared_ptr<http::HttpClient> client,
                         std::chrono::milliseconds timeout)
    : settings_(std::move(settings)), client_(std::move(client)), timeout_(timeout) {}

std::string CosUploader::host() const {
  return fmt::format("{}.cos.{}.{}", settings_.bucket, settings_.region, settings_.domain);
}

std::string CosUploader::object_url(const std::string& key) const {
  return fmt::format("{}://{}/{}", settings_.scheme, host(), key);
}

boost::asio::awaitable<std::expected<std::string, UploadError>> CosUploader::upload_file(
    std::filesystem::path local_path, std::string key) const {
  auto read_file = [local_path] { return read_whole(local_path); };
  // The read runs on the blocking pool so a large file does not stall this coroutine's executor;
  // the lambda holds its own copy of the path.
  FileRead file = co_await vq_infra::blocking(std::move(read_file));
  if (!file.ok) co_return std::unexpected(UploadError{"Failed to read local file", file.error});
  VQ_INFO(kTarget, "Uploading file to COS: local={}, key={}, size={} bytes", local_path.string(), key,
          file.bytes.size());
  const std::string host_name = host();
  const std::string url = object_url(key);
  // Whole seconds since the Unix epoch, the unit that cos_key_time adds its offsets to.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string authorization = cos_authorization(settings_, host_name, key, now);
  http::Request request;
  request.method = "PUT";
  request.url = url;
  // Used only for the debug line; the length actually sent follows from the body.
  const std::string length = std::to_string(file.bytes.size());
  // Content-Length comes from the body; no Content-Type is sent (libcurl
  // would otherwise label the body as a form).
  request.headers = {{"Host", host_name}, {"Authorization", authorization}};
  request.removed_headers = {"Content-Type"};
  request.body = std::move(file.bytes);
  request.timeout = timeout_;
  VQ_DEBUG(kTarget, "Upload URL: {}", url);
  VQ_DEBUG(kTarget, "Upload headers: {{\"host\": {}, \"authorization\": {}, \"content-length\": {}}}",
           vq_infra::text::debug_str(host_name), vq_infra::text::debug_str(redacted(authorization)),
           vq_infra::text::debug_str(length));
  // A transport failure becomes an error whose cause is the client's message.
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return std::unexpected(UploadError{"Failed to upload file to COS", response.error().message});
  const long status = response->status();
  // Any 2xx answer counts as success, and its body is never read.
  if (status >= 200 && status <= 299) {
    VQ_INFO(kTarget, "File uploaded successfully to COS: {}", url);
    co_return url;
  }
  // On any other status the body is read so the service's error text reaches the message; if that
  // read also fails, "Unknown error" is used, and cause stays empty.
  auto body = co_await response->read_all();
  co_return std::unexpected(UploadError{fmt::format("COS upload failed: status={} {}, body={}", status,
                                                    http::reason_phrase(status), body ? *body : "Unknown error"),
                                        {}});
}

}  // namespace vq_infra::object_storage
