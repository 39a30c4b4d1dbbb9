/*
 * Registers the media tools in a tool registry, each only when what it needs is present. The
 * analysis tools need the shared HTTP client; the image generators also need object storage
 * settings plus their own service settings from the environment. All tools share one HTTP client,
 * and each generator gets its own uploader built on it.
 */
#include "tools/media/registration.h"

#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "tools/media/analyze_image.h"
#include "tools/media/analyze_video.h"
#include "tools/media/image_generator.h"
#include "tools/media/nanobanana.h"

#include <cstdlib>
#include <optional>

namespace vq_tools::media {
namespace {

constexpr const char* kTarget = "vq_tools::media";
namespace http = vq_infra::http_client;

std::optional<std::string> setting(const char* name) {
  const char* v = vq_infra::process::env_setting(name);
  // An unset variable and an empty one both count as not set.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// One client for every tool set's media tools: it keeps a loop thread, which
// a client per agent request would multiply.
std::shared_ptr<http::HttpClient> shared_client() {
  // Built once on first call. A failed creation is kept as a null pointer, so every later call
  // also returns null and no tool needing the client is registered.
  static const std::shared_ptr<http::HttpClient> shared = [] {
    auto client = http::HttpClient::create();
    if (!client) {
      VQ_WARN(kTarget, "Failed to create HTTP client: {}", client.error().message);
      return std::shared_ptr<http::HttpClient>();
    }
    return *client;
  }();
  return shared;
}

MediaFetcher fetcher_for(const std::filesystem::path& workspace, std::shared_ptr<http::HttpClient> client) {
  // The private-address setting is read from the environment each time a fetcher is made.
  return MediaFetcher{std::move(client), MediaFetcher::private_addresses_allowed(), workspace};
}

}  // namespace

void register_analyze_image(vq_core::tools::ToolRegistry& registry, const std::filesystem::path& workspace) {
  if (auto client = shared_client())
    registry.register_tool(std::make_shared<ImageUnderstandingTool>(fetcher_for(workspace, std::move(client))));
}

void register_analyze_video(vq_core::tools::ToolRegistry& registry, const std::filesystem::path& workspace) {
  if (auto client = shared_client())
    registry.register_tool(std::make_shared<VideoUnderstandingTool>(fetcher_for(workspace, std::move(client))));
}

void register_image_generators(vq_core::tools::ToolRegistry& registry, const std::filesystem::path& workspace) {
  auto cos = vq_infra::object_storage::CosSettings::from_env();
  // Without object storage settings, neither generator is registered.
  if (!cos) {
    VQ_INFO(kTarget, "Image generators not registered (COS_SECRET_ID, COS_SECRET_KEY or COS_BUCKET not set)");
    return;
  }
  auto client = shared_client();
  if (!client) return;
  const auto access_key = setting("VOLC_ACCESS_KEY_ID");
  const auto secret_key = setting("VOLC_SECRET_ACCESS_KEY");
  const auto endpoint = setting("VOLC_VISUAL_ENDPOINT");
  // image_generator needs all three of these settings; nanobanana_image_generator is decided
  // independently below.
  if (access_key && secret_key && endpoint) {
    auto volcengine = std::make_shared<VolcengineClient>(*access_key, *secret_key, *endpoint, client);
    auto uploader = std::make_shared<vq_infra::object_storage::CosUploader>(*cos, client);
    VQ_INFO(kTarget, "Initialized ImageGeneratorTool - COS Region: {}, Bucket: {}", cos->region, cos->bucket);
    registry.register_tool(std::make_shared<ImageGeneratorTool>(workspace, std::move(volcengine), std::move(uploader)));
  } else {
    VQ_INFO(kTarget,
            "image_generator not registered (VOLC_ACCESS_KEY_ID, VOLC_SECRET_ACCESS_KEY or VOLC_VISUAL_ENDPOINT not "
            "set)");
  }
  if (auto base = setting("IMAGE_GEN_API_BASE")) {
    auto uploader = std::make_shared<vq_infra::object_storage::CosUploader>(*cos, client);
    // BackendTiming{} gives the backend its default timing, and the backend gets the same
    // private-address setting as the fetchers.
    auto backend = std::make_unique<InternalServiceBackend>(*base, client, BackendTiming{},
                                                            MediaFetcher::private_addresses_allowed());
    registry.register_tool(
        std::make_shared<NanoBananaImageGeneratorTool>(workspace, std::move(uploader), std::move(backend)));
  } else {
    VQ_INFO(kTarget, "nanobanana_image_generator not registered (IMAGE_GEN_API_BASE not set)");
  }
}

}  // namespace vq_tools::media
