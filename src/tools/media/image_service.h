#pragma once
// The image task service of the agent API (IMAGE_GEN_API_BASE): a generation
// task is submitted, polled until it succeeds, fails or runs out of time, and
// every image it made is downloaded, kept in a workspace folder until it is
// published to object storage, and answered with its public URL.
#include "infra/http_client/http_client.h"
#include "infra/json/json.h"
#include "infra/object_storage/cos_uploader.h"
#include "tools/media/picture_store.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vq_tools::media {

struct ImageBackendRequest {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<float> ref_strength;
  std::string model;
  std::string prompt;
  std::string quality;
  std::optional<std::string> aspect_ratio;
  std::optional<std::vector<std::string>> ref_images;
};

struct GeneratedImage {
  std::string url;
  std::string task_id;
};

// The task request body: keys left out when their condition does not hold.
std::string image_task_body(const ImageBackendRequest& request);

class ImageGenerationBackend {
 public:
  virtual ~ImageGenerationBackend() = default;
  virtual boost::asio::awaitable<std::expected<std::vector<GeneratedImage>, std::string>> generate(
      const ImageBackendRequest& request, const vq_infra::object_storage::CosUploader& uploader,
      const PictureStore& store, bool keep_local_file) const = 0;
};

struct BackendTiming {
  std::chrono::milliseconds poll_interval = std::chrono::seconds(10);
  std::chrono::milliseconds max_wait = std::chrono::seconds(1800);
  // A submission or one poll that takes longer is a failed attempt.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds download_timeout = std::chrono::seconds(300);
};

class InternalServiceBackend : public ImageGenerationBackend {
 public:
  InternalServiceBackend(std::string base_url, std::shared_ptr<vq_infra::http_client::HttpClient> client,
                         BackendTiming timing = {}, bool allow_private_addresses = false);

  boost::asio::awaitable<std::expected<std::vector<GeneratedImage>, std::string>> generate(
      const ImageBackendRequest& request, const vq_infra::object_storage::CosUploader& uploader,
      const PictureStore& store, bool keep_local_file) const override;

 private:
  boost::asio::awaitable<std::expected<std::string, std::string>> submit_task(const ImageBackendRequest& request) const;
  boost::asio::awaitable<std::expected<vq_infra::json::Json, std::string>> poll_task(const std::string& task_id) const;
  boost::asio::awaitable<std::expected<std::vector<GeneratedImage>, std::string>> fetch_images(
      const vq_infra::json::Json& image_list, const std::string& task_id,
      const vq_infra::object_storage::CosUploader& uploader, const PictureStore& store, bool keep_local_file) const;

  std::string base_url_;
  std::shared_ptr<vq_infra::http_client::HttpClient> client_;
  BackendTiming timing_;
  bool allow_private_addresses_;
};

}  // namespace vq_tools::media
