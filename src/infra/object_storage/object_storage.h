#pragma once
// The product's object storage: an S3-compatible bucket reached with signed
// requests (AWS Signature V4, done by libcurl), and the bucket's public HTTPS
// address for objects anyone may read. Every value is a setting read from the
// environment, so no key is built into the program.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace vq_infra::object_storage {

struct StorageSettings {
  std::string endpoint;    // OBJECT_STORAGE_ENDPOINT: the S3 API base URL
  std::string bucket;      // OBJECT_STORAGE_BUCKET
  std::string region;      // OBJECT_STORAGE_REGION, "na-siliconvalley" by default
  std::string secret_id;   // OBJECT_STORAGE_SECRET_ID
  std::string secret_key;  // OBJECT_STORAGE_SECRET_KEY
  std::string public_url;  // OBJECT_STORAGE_PUBLIC_URL: the bucket's public HTTPS base
  // OBJECT_STORAGE_CDN_URL: the content-delivery address in front of the
  // bucket, used in local mode; the public base when unset.
  std::string cdn_url;

  // Read anew on every call, so a test can point a running server elsewhere.
  static StorageSettings from_env();
  // The public address of `key` ("assets/templates/blank_project.zip").
  std::string public_object_url(std::string_view key) const;
};

// One signed GET of a whole object, held in memory. The error text is the
// transport's, or "HTTP <code> <reason>" for an answer outside 2xx.
boost::asio::awaitable<std::expected<std::string, std::string>> get_object(const StorageSettings& settings,
                                                                           std::string key);

// One signed PUT of a whole object with its content type. Errors as for
// `get_object`; neither the signature nor the keys appear in them.
boost::asio::awaitable<std::expected<void, std::string>> put_object(const StorageSettings& settings, std::string key,
                                                                    std::string body, std::string content_type);

}  // namespace vq_infra::object_storage
