#pragma once
// Publishing one local file in a Tencent Cloud Object Storage bucket: a single
// PUT of the whole file, signed with the service's "q-sign-algorithm=sha1"
// request signature, answered with the object's public URL. Every account
// value (keys, bucket, region, domain) is a setting; nothing is built in.
#include "infra/http_client/http_client.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vq_infra::object_storage {

struct CosSettings {
  std::string secret_id;                // COS_SECRET_ID
  std::string secret_key;               // COS_SECRET_KEY
  std::string bucket;                   // COS_BUCKET, name-appid
  std::string region = "ap-nanjing";    // COS_REGION
  std::string domain = "myqcloud.com";  // COS_DOMAIN: follows the region in the host name
  std::string scheme = "https";         // COS_SCHEME

  // From the environment; nothing when an id, key or bucket is missing.
  static std::optional<CosSettings> from_env();
};

struct UploadError {
  std::string message;  // the text shown
  std::string cause;    // the underlying failure, kept for the log
};

// "{now-60};{now+3600}": the signature is valid from a minute before it was
// made to an hour after.
std::string cos_key_time(std::int64_t now);
// The Authorization value of a PUT of `key` to `host` signed at `now`.
std::string cos_authorization(const CosSettings& settings, const std::string& host, const std::string& key,
                              std::int64_t now);

class CosUploader {
 public:
  // An upload that sees no answer within `timeout` fails.
  CosUploader(CosSettings settings, std::shared_ptr<http_client::HttpClient> client,
              std::chrono::milliseconds timeout = std::chrono::seconds(300));

  // "{bucket}.cos.{region}.{domain}"
  std::string host() const;
  // "{scheme}://{host}/{key}", the key unchanged.
  std::string object_url(const std::string& key) const;
  const CosSettings& settings() const { return settings_; }

  // Puts the file at `local_path` under `key` (no leading "/"); gives the
  // object's URL. One request per call, nothing retried, the file untouched.
  boost::asio::awaitable<std::expected<std::string, UploadError>> upload_file(std::filesystem::path local_path,
                                                                             std::string key) const;

 private:
  CosSettings settings_;
  std::shared_ptr<http_client::HttpClient> client_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vq_infra::object_storage
