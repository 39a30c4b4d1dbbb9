#pragma once
// Turning the one media reference a vision tool gets (an http(s) URL or a
// path in the workspace) into what the model receives: a Base64 text for a
// data URL. Images are limited to 2048 pixels a side (Lanczos3, JPEG at
// quality 75) unless they already fit and are small; videos are passed whole
// up to 100 MiB. Also the shared vision router, built once per tool object.
#include "core/llm/providers/router/router_provider.h"
#include "core/tools/result.h"
#include "infra/async/once_cell.h"
#include "infra/http_client/http_client.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vq_tools::media {

using vq_core::tools::Json;

// What failed (shown) and why (logged only).
struct MediaError {
  std::string message;
  std::string cause;
};

inline constexpr std::uint32_t kMaxImageSide = 2048;
inline constexpr std::size_t kPassThroughBytes = 5'242'880;
inline constexpr int kJpegQuality = 75;
// Neither a download nor a file read holds more of an image than this.
inline constexpr std::size_t kMaxImageBytes = 64u << 20;
inline constexpr std::size_t kMaxVideoBytes = 104'857'600;
inline constexpr auto kImageDownloadTimeout = std::chrono::seconds(30);
inline constexpr auto kVideoDownloadTimeout = std::chrono::seconds(200);

struct PreparedImage {
  std::string base64;
  std::string media_type;  // of the bytes sent: image/png for a PNG passed through
};

struct PreparedVideo {
  std::string bytes;
  std::string media_type;  // video/mp4 unless the bytes are WebM or QuickTime
};

// params[key] when it is a string.
std::optional<std::string> text_param(const Json& params, const char* key);

// True for a text starting with "http://" or "https://" (case-sensitive).
bool is_url(std::string_view text);

// Where an image larger than 2048 pixels a side is fitted: the box and the
// size that keeps the aspect ratio inside it. Nothing when it already fits.
struct ResizeTarget {
  std::uint32_t box_width = 0, box_height = 0;
  std::uint32_t width = 0, height = 0;
};
std::optional<ResizeTarget> resize_target(std::uint32_t width, std::uint32_t height);

// Decodes (PNG or JPEG only), limits and encodes; blocking.
std::expected<PreparedImage, MediaError> load_and_resize_image(std::string_view bytes);

std::string video_media_type(std::string_view bytes);
// "Video file too large: {:.1}MB (max 100MB)"
std::string video_too_large(std::uint64_t bytes);

// The fetches of one vision tool: its HTTP client and whether URLs may lead to
// loopback or private addresses (MEDIA_ALLOW_PRIVATE_URLS, for tests).
struct MediaFetcher {
  std::shared_ptr<vq_infra::http_client::HttpClient> client;
  bool allow_private_addresses = false;
  std::filesystem::path workspace;

  static bool private_addresses_allowed();  // reads MEDIA_ALLOW_PRIVATE_URLS

  boost::asio::awaitable<std::expected<PreparedImage, MediaError>> download_image(std::string url) const;
  boost::asio::awaitable<std::expected<PreparedImage, MediaError>> read_local_image(std::string input) const;
  boost::asio::awaitable<std::expected<PreparedVideo, MediaError>> download_video(std::string url) const;
  boost::asio::awaitable<std::expected<PreparedVideo, MediaError>> read_local_video(std::string input) const;

  // An absolute input unchanged, any other joined to the workspace.
  std::filesystem::path resolve(const std::string& input) const;
  // Whether something is at the resolved path (its metadata can be read).
  bool exists(const std::string& input) const;
};

using RouterPtr = std::shared_ptr<vq_core::llm::providers::router::RouterProvider>;
using RouterCell = vq_infra::async::AsyncOnceCell<RouterPtr>;

// The texts of one vision tool's router build.
struct VisionLabels {
  const char* initializing;    // "Initializing RouterProvider for ..."
  const char* config_failed;   // "Failed to load LLM config for ..."
  const char* router_failed;   // "Failed to create RouterProvider for ..."
};

// The tool's router, built on first use from the default models
// configuration; a failed build leaves the cell empty for the next call.
boost::asio::awaitable<std::expected<RouterPtr, MediaError>> vision_router(RouterCell& cell,
                                                                           const VisionLabels& labels);

// A token usage as the completion log line writes it ("None" when absent).
std::string usage_text(const std::optional<vq_core::llm::TokenUsage>& usage);

}  // namespace vq_tools::media
