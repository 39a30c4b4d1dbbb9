/*
 * Turns a media reference into bytes the model can take. An http(s) URL is fetched through the
 * fetcher's HTTP client, and a workspace path is read through a root that refuses paths leading
 * out; both are capped per kind of media by a MediaKind entry. Images then go to a blocking task
 * that decodes them and either passes the original bytes through or resizes and re-encodes them as
 * JPEG, all as Base64; videos stay raw and are only labelled by their leading bytes. Errors travel
 * as MediaError, message then cause, and each step returns at its first failure. The file also
 * builds the vision router once per cell and writes token usage for the log.
 */
#include "tools/media/media_input.h"

#include "core/config/encryption.h"
#include "infra/async/blocking.h"
#include "infra/fs/beneath.h"
#include "infra/image/image.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "infra/text/base64.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace vq_tools::media {
namespace {

namespace http = vq_infra::http_client;
namespace image = vq_infra::image;
// Log target for image work, also used by the router build; kVideoTarget below is the one for
// video.
constexpr const char* kImageTarget = "vq_tools::media::image::understanding";
constexpr const char* kVideoTarget = "vq_tools::media::video::understanding";

std::string http_status_error(long status) {
  return fmt::format("HTTP error: {} {}", status, http::reason_phrase(status));
}

// Reports megabytes with one decimal against the cap in whole MiB: 73400320 bytes gives "Image
// file too large: 70.0MB (max 64MB)".
std::string image_too_large(std::uint64_t bytes) {
  return fmt::format("Image file too large: {:.1f}MB (max {}MB)", static_cast<double>(bytes) / 1048576.0,
                     kMaxImageBytes >> 20);
}

// A body read whole, stopping at `cap` bytes (announced or received).
struct Body {
  // Holds only what arrived before the read stopped, so callers check too_large and read_error
  // before using it.
  std::string bytes;
  std::optional<std::uint64_t> too_large;  // the size that broke the cap
  std::optional<std::string> read_error;
};

// Parses Content-Length by hand as plain decimal digits. A missing or empty header, any other
// character such as a sign or a space, or a value past the guard gives nothing, and the body is
// then measured as it arrives instead.
std::optional<std::uint64_t> announced_length(const http::Response& response) {
  auto value = response.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    // The guard stops once n exceeds a tenth of the maximum, checked before the multiply.
    if (c < '0' || c > '9' || n > std::numeric_limits<std::uint64_t>::max() / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Refuses early when the announced length already exceeds cap, without reading any body; otherwise
// it appends pieces until the stream ends.
boost::asio::awaitable<Body> read_capped(http::Response& response, std::size_t cap) {
  Body body;
  if (auto length = announced_length(response); length && *length > cap) {
    body.too_large = *length;
    co_return body;
  }
  while (true) {
    auto piece = co_await response.next_piece();
    // A failed piece ends the read with its message; what arrived so far stays in bytes.
    if (!piece) {
      body.read_error = piece.error().message;
      co_return body;
    }
    // An empty piece marks the end of the body.
    if (!*piece) co_return body;
    // The size reported is what arrived plus the piece that crossed the cap, not the body's full
    // length. With a 64 MiB cap, 63 MiB received and a 2 MiB piece, too_large is 65 MiB and that
    // piece is not appended.
    if (body.bytes.size() + (*piece)->size() > cap) {
      body.too_large = body.bytes.size() + (*piece)->size();
      co_return body;
    }
    body.bytes += **piece;
  }
}

// Redirects are followed; unless private addresses are allowed, the client is asked to reach
// public addresses only.
http::Request media_get(std::string url, std::chrono::milliseconds timeout, bool allow_private) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = timeout;
  request.follow_redirects = true;
  request.public_addresses_only = !allow_private;
  return request;
}

// A local file of the workspace, read whole up to `cap` bytes.
struct LocalRead {
  std::string bytes;
  std::optional<std::uint64_t> too_large;
  std::optional<std::string> outside;  // the path leads out of the workspace
  std::optional<std::string> error;
};

// Every path goes through a root opened on the workspace, and relative() rejects inputs that lead
// out. The answer fills exactly one of bytes, too_large, outside or error.
LocalRead read_in_workspace(const std::filesystem::path& workspace, const std::string& input, std::size_t cap) {
  LocalRead read;
  auto root = vq_infra::fs::Beneath::open_root(workspace);
  if (!root) {
    read.error = root.error().message();
    return read;
  }
  auto rel = root->relative(input);
  if (!rel) {
    read.outside = fmt::format("Path '{}' is outside the workspace", input);
    return read;
  }
  auto bytes = root->read_file(*rel, cap);
  if (bytes) {
    read.bytes = std::move(*bytes);
  } else if (bytes.error() == std::errc::file_too_large) {
    auto st = root->stat(*rel);
    // The real size comes from stat when it can be read; otherwise cap + 1 still gives a size over
    // the cap for the message.
    read.too_large = st ? static_cast<std::uint64_t>(st->st_size) : cap + 1;
  } else if (bytes.error() == std::errc::cross_device_link) {
    read.outside = fmt::format("Path '{}' is outside the workspace", input);
  } else {
    read.error = bytes.error().message();
  }
  return read;
}

// Runs image preparation on the blocking pool.
boost::asio::awaitable<std::expected<PreparedImage, MediaError>> prepare_off_thread(std::string bytes) {
  // The lambda owns the bytes, so they live on while the pool works on them after this frame
  // suspends.
  auto work = [bytes = std::move(bytes)] { return load_and_resize_image(bytes); };
  try {
    co_return co_await vq_infra::blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected(MediaError{"Failed to spawn blocking task", e.what()});
  }
}

}  // namespace

// A non-object params, an absent key or a value of another type all give nothing.
std::optional<std::string> text_param(const vq_core::tools::Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// Example: 4096x3072 gives scale 0.5, box 2048x1536, ratio 0.5 and a fitted size of 2048x1536 as
// well.
std::optional<ResizeTarget> resize_target(std::uint32_t width, std::uint32_t height) {
  if (width <= kMaxImageSide && height <= kMaxImageSide) return std::nullopt;
  // The box in single precision, the fitted size in double, as the sizes
  // promised to users were worked out.
  const float scale = std::min(static_cast<float>(kMaxImageSide) / static_cast<float>(std::max(width, height)), 1.0f);
  // Truncates toward zero. Zero, negative or NaN gives 0, and values at or past the 32-bit range
  // give the maximum.
  auto saturate = [](float v) {
    if (!(v > 0.0f)) return std::uint32_t{0};
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
  };
  ResizeTarget target;
  target.box_width = saturate(static_cast<float>(width) * scale);
  target.box_height = saturate(static_cast<float>(height) * scale);
  // When the scaled box equals the original size there is nothing to resize.
  if (target.box_width == width && target.box_height == height) return std::nullopt;
  const double ratio = std::min(static_cast<double>(target.box_width) / width,
                                static_cast<double>(target.box_height) / height);
  // Each side is rounded and kept at least 1 pixel, so a very thin image never gets a zero side.
  target.width = static_cast<std::uint32_t>(std::max(1.0, std::round(width * ratio)));
  target.height = static_cast<std::uint32_t>(std::max(1.0, std::round(height * ratio)));
  return target;
}

// Decodes first even when the original bytes may be passed through, so unreadable data always
// fails with "Failed to load image".
std::expected<PreparedImage, MediaError> load_and_resize_image(std::string_view bytes) {
  auto decoded = image::decode_rgb(bytes);
  if (!decoded) return std::unexpected(MediaError{"Failed to load image", decoded.error()});
  const auto format = image::sniff_format(bytes);
  // Passes the bytes through when both sides are within the limit and the data is at most
  // kPassThroughBytes. The media type follows the sniffed format: PNG, or JPEG for anything else.
  if (decoded->width <= kMaxImageSide && decoded->height <= kMaxImageSide && bytes.size() <= kPassThroughBytes)
    return PreparedImage{vq_infra::text::base64_encode(bytes),
                         format == image::Format::Png ? "image/png" : "image/jpeg"};
  // An image that fits in pixels but is too big in bytes gets no resize target and is only
  // re-encoded as JPEG at kJpegQuality.
  image::RgbImage rgb = std::move(*decoded);
  if (auto target = resize_target(rgb.width, rgb.height)) {
    rgb = image::resize_lanczos3(rgb, target->width, target->height);
    // The log line gives the box size, which can differ by rounding from the size actually resized
    // to.
    VQ_INFO(kImageTarget, "Resized image to {}x{}", target->box_width, target->box_height);
  }
  auto jpeg = image::encode_jpeg(rgb, kJpegQuality);
  if (!jpeg) return std::unexpected(MediaError{"Failed to encode image", jpeg.error()});
  return PreparedImage{vq_infra::text::base64_encode(*jpeg), "image/jpeg"};
}

// Anything that matches neither check, including empty or short data, is labelled MP4.
std::string video_media_type(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x1a\x45\xdf\xa3", 4))) return "video/webm";
  // Bytes 4 to 11 are compared only when at least 12 bytes are present.
  if (bytes.size() >= 12 && bytes.substr(4, 8) == "ftypqt  ") return "video/quicktime";
  return "video/mp4";
}

// 157286400 bytes gives "Video file too large: 150.0MB (max 100MB)"; the limit in the text is
// written out in the format string.
std::string video_too_large(std::uint64_t bytes) {
  return fmt::format("Video file too large: {:.1f}MB (max 100MB)", static_cast<double>(bytes) / 1048576.0);
}

bool MediaFetcher::private_addresses_allowed() {
  const char* value = vq_infra::process::env_setting("MEDIA_ALLOW_PRIVATE_URLS");
  // Unset, empty, "0" and "false" mean no; any other value, "no" or "FALSE" included, means yes.
  return value && *value && std::string_view(value) != "0" && std::string_view(value) != "false";
}

std::filesystem::path MediaFetcher::resolve(const std::string& input) const {
  std::filesystem::path path(input);
  // Used for the log line, and for the existence check when the workspace root cannot be opened.
  return path.is_absolute() ? path : workspace / path;
}

bool MediaFetcher::exists(const std::string& input) const {
  // A path that leads out of the workspace counts as present whether or not
  // anything is there, so the read refuses it with one answer: whether a
  // file exists outside is not for the model to learn.
  auto root = vq_infra::fs::Beneath::open_root(workspace);
  // Without a workspace root, the check falls back to the plain filesystem status of the resolved
  // path.
  if (!root) {
    std::error_code ec;
    const auto st = std::filesystem::status(resolve(input), ec);
    return !ec && std::filesystem::exists(st);
  }
  auto rel = root->relative(input);
  if (!rel) return true;
  auto st = root->stat(*rel);
  // Any stat failure other than a missing entry, such as a denied permission, counts as present,
  // so the later read reports the real error.
  return st || st.error() != std::errc::no_such_file_or_directory;
}

namespace {

// How one kind of media is fetched and refused.
struct MediaKind {
  // Each entry bundles the texts, timeout, byte cap and size message for one kind of media; kImage
  // and kVideo are the two defined here.
  const char* target;
  const char* downloading;     // log, with the URL
  const char* reading;         // log, with the path
  const char* download_failed;
  const char* read_failed;
  std::chrono::milliseconds timeout;
  std::size_t cap;
  // Builds the too-large message from the offending size.
  std::string (*too_large)(std::uint64_t);
};

const MediaKind kImage{kImageTarget, "Downloading image from URL: {}", "Reading local image: {}",
                       "Failed to download image", "Failed to read image file", kImageDownloadTimeout,
                       kMaxImageBytes, &image_too_large};
const MediaKind kVideo{kVideoTarget, "Downloading video from URL: {}", "Reading local video: {}",
                       "Failed to download video", "Failed to read video file", kVideoDownloadTimeout,
                       kMaxVideoBytes, &video_too_large};

boost::asio::awaitable<std::expected<std::string, MediaError>> download(const MediaFetcher& fetcher, std::string url,
                                                                       const MediaKind& kind) {
  // The steps run in order and stop at the first failure: transport error, then a status outside
  // 200 to 299, then the body read.
  VQ_INFO(kind.target, fmt::runtime(kind.downloading), url);
  auto request = media_get(url, kind.timeout, fetcher.allow_private_addresses);
  auto response = co_await fetcher.client->send(std::move(request));
  if (!response) co_return std::unexpected(MediaError{kind.download_failed, response.error().message});
  const long status = response->status();
  // A non-2xx status gives "HTTP error: " with the code and its reason phrase, and no cause.
  if (status < 200 || status > 299) co_return std::unexpected(MediaError{http_status_error(status), {}});
  Body body = co_await read_capped(*response, kind.cap);
  // A too-large body is reported before a read error, and neither case returns partial bytes.
  if (body.too_large) co_return std::unexpected(MediaError{kind.too_large(*body.too_large), {}});
  if (body.read_error) co_return std::unexpected(MediaError{"Failed to read response bytes", *body.read_error});
  co_return std::move(body.bytes);
}

boost::asio::awaitable<std::expected<std::string, MediaError>> read_local(const MediaFetcher& fetcher,
                                                                         std::string input, const MediaKind& kind) {
  // The log shows the resolved path, while the read itself applies the raw input to the workspace
  // root.
  VQ_INFO(kind.target, fmt::runtime(kind.reading), fetcher.resolve(input).string());
  // The lambda copies the workspace, input and cap, so the pool thread touches nothing owned by
  // the fetcher.
  auto read = [root = fetcher.workspace, input, cap = kind.cap] { return read_in_workspace(root, input, cap); };
  LocalRead file;
  try {
    file = co_await vq_infra::blocking(std::move(read));
  } catch (const std::exception& e) {
    co_return std::unexpected(MediaError{"Failed to spawn blocking task", e.what()});
  }
  // Outside is checked first, then too large, then any other read error under read_failed.
  if (file.outside) co_return std::unexpected(MediaError{*file.outside, {}});
  if (file.too_large) co_return std::unexpected(MediaError{kind.too_large(*file.too_large), {}});
  if (file.error) co_return std::unexpected(MediaError{kind.read_failed, *file.error});
  co_return std::move(file.bytes);
}

// Passes an error on unchanged; on success it keeps the bytes raw and adds the media type sniffed
// from them.
std::expected<PreparedVideo, MediaError> as_video(std::expected<std::string, MediaError> bytes) {
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string type = video_media_type(*bytes);
  return PreparedVideo{std::move(*bytes), std::move(type)};
}

}  // namespace

boost::asio::awaitable<std::expected<PreparedImage, MediaError>> MediaFetcher::download_image(std::string url) const {
  auto bytes = co_await download(*this, std::move(url), kImage);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The image bytes go to the blocking pool for decoding and resizing; videos skip this step.
  co_return co_await prepare_off_thread(std::move(*bytes));
}

boost::asio::awaitable<std::expected<PreparedImage, MediaError>> MediaFetcher::read_local_image(
    std::string input) const {
  auto bytes = co_await read_local(*this, std::move(input), kImage);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return co_await prepare_off_thread(std::move(*bytes));
}

boost::asio::awaitable<std::expected<PreparedVideo, MediaError>> MediaFetcher::download_video(std::string url) const {
  auto bytes = co_await download(*this, std::move(url), kVideo);
  co_return as_video(std::move(bytes));
}

boost::asio::awaitable<std::expected<PreparedVideo, MediaError>> MediaFetcher::read_local_video(
    std::string input) const {
  auto bytes = co_await read_local(*this, std::move(input), kVideo);
  co_return as_video(std::move(bytes));
}

namespace {

// Loads the default models configuration, then builds the router from it. Each failure keeps its
// label as the message and the error's causes as the cause.
boost::asio::awaitable<std::expected<RouterPtr, MediaError>> build_router(const VisionLabels& labels) {
  VQ_INFO(kImageTarget, "{}", labels.initializing);
  vq_core::llm::config::RouterConfig config;  // simple-shuffle, the default models path, 1 retry, 3 fails
  auto loaded = vq_core::config::encryption::load_default_models_config();
  if (!loaded) co_return std::unexpected(MediaError{labels.config_failed, loaded.error().with_causes()});
  auto built = co_await vq_core::llm::providers::router::RouterProvider::from_llm_config(config, loaded->config);
  if (!built) co_return std::unexpected(MediaError{labels.router_failed, built.error().with_causes()});
  co_return std::move(*built);
}

}  // namespace

boost::asio::awaitable<std::expected<RouterPtr, MediaError>> vision_router(RouterCell& cell,
                                                                           const VisionLabels& labels) {
  auto init = [&labels] { return build_router(labels); };
  // The labels are captured by reference, so they must outlive this coroutine's wait on the cell.
  co_return co_await cell.get_or_try<MediaError>(std::move(init));
}

// Absent usage gives "None". Otherwise, for example, prompt 10, completion 5, total 15, no cached
// count and 3 cache-creation tokens give "Some(TokenUsage { prompt_tokens: 10, completion_tokens:
// 5, total_tokens: 15, cached_tokens: None, cache_creation_tokens: Some(3) })".
std::string usage_text(const std::optional<vq_core::llm::TokenUsage>& usage) {
  if (!usage) return "None";
  auto opt = [](const std::optional<std::uint32_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; };
  return fmt::format(
      "Some(TokenUsage {{ prompt_tokens: {}, completion_tokens: {}, total_tokens: {}, cached_tokens: {}, "
      "cache_creation_tokens: {} }})",
      usage->prompt_tokens, usage->completion_tokens, usage->total_tokens, opt(usage->cached_tokens),
      opt(usage->cache_creation_tokens));
}

}  // namespace vq_tools::media
