/*
 * Implements the nanobanana_image_generator tool. It checks for a prompt, turns the JSON arguments
 * into an ImageBackendRequest, and hands that, with the uploader and the picture store, to the
 * backend, which generates, stores and uploads the images. Each call gets a fresh call id used in
 * whichever result it returns. A backend error or an empty image list becomes an error result;
 * otherwise every image URL goes into the data and the first one into the display line.
 */
#include "tools/media/nanobanana.h"

#include "infra/log/log.h"
#include "infra/text/debug_form.h"
#include "infra/text/utf8.h"
#include "tools/media/media_input.h"
#include "tools/web/call_id.h"

#include <fmt/format.h>

namespace vq_tools::media {
namespace {

using vq_core::tools::ToolResult;
constexpr const char* kTarget = "vq_tools::media::nanobanana";

// A non-negative integer argument, cut to its low 32 bits.
std::optional<std::uint32_t> pixel_param(const Json& params, const char* key) {
  // Example: 4294967297 becomes 1 after the cut.
  auto value = vq_core::tools::u64_param(params, key);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

// The uploader is dereferenced for the log line, so it must not be null; pictures go to the
// ".nanobanana_images" folder of the workspace.
NanoBananaImageGeneratorTool::NanoBananaImageGeneratorTool(
    std::filesystem::path workspace, std::shared_ptr<const vq_infra::object_storage::CosUploader> uploader,
    std::unique_ptr<ImageGenerationBackend> backend)
    : uploader_(std::move(uploader)),
      store_(std::move(workspace), ".nanobanana_images"),
      backend_(std::move(backend)) {
  VQ_INFO(kTarget, "Initialized NanoBananaImageGeneratorTool - Model: {}, COS Region: {}, Bucket: {}", model_,
          uploader_->settings().region, uploader_->settings().bucket);
}

std::string NanoBananaImageGeneratorTool::description() const {
  return "Generate images from text descriptions using NanoBanana (Google Gemini) AI with fast generation speed. "
         "Optimized for quick results with 1k quality by default. Supports multiple aspect ratios (1:1, 4:3, 3:2, "
         "16:9, 9:16, 21:9). Supports image-to-image generation by providing reference images (ref_images). "
         "Automatically uploads to Tencent Cloud COS and returns image URL.";
}

Json NanoBananaImageGeneratorTool::parameters() const {
  Json props = Json::object();
  props["prompt"] = {{"type", "string"},
                     {"description", "Text description of the image to generate. Be descriptive and specific."},
                     {"minLength", 1}};
  // The enum accepts an empty string, which nanobanana_request treats the same as no ratio.
  props["aspect_ratio"] = {{"type", "string"},
                           {"description", "Image aspect ratio. Use this OR width/height, not both."},
                           {"enum", Json::array({"", "1:1", "4:3", "3:2", "16:9", "9:16", "21:9"})},
                           {"default", "16:9"}};
  props["width"] = {{"type", "integer"},
                    {"description", "Image width in pixels. Must be used with height."},
                    {"minimum", 0},
                    {"default", 0}};
  props["height"] = {{"type", "integer"},
                     {"description", "Image height in pixels. Must be used with width."},
                     {"minimum", 0},
                     {"default", 0}};
  props["quality"] = {{"type", "string"},
                      {"description", "Image quality level. Default is '1k' for fast generation."},
                      {"enum", Json::array({"1k", "2k", "4k"})},
                      {"default", "1k"}};
  props["ref_images"] = {{"type", "array"},
                         {"description", "List of reference image URLs for image-to-image generation."},
                         {"items", {{"type", "string"}}},
                         {"default", Json::array()}};
  props["ref_strength"] = {{"type", "number"},
                           {"description", "Reference strength for image-to-image generation (0.0-1.0). Default: 0.5"},
                           {"minimum", 0.0},
                           {"maximum", 1.0},
                           {"default", 0.5}};
  // Only prompt is required; every other field may be left out.
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", Json::array({"prompt"})}};
}

bool NanoBananaImageGeneratorTool::validate(const Json& params) const {
  auto prompt = text_param(params, "prompt");
  // Only a string prompt with at least one character passes.
  return prompt && !prompt->empty();
}

ImageBackendRequest nanobanana_request(const std::string& model, const Json& params) {
  ImageBackendRequest request;
  request.model = model;
  // A missing prompt becomes empty text, and surrounding white space is trimmed.
  request.prompt = std::string(vq_infra::text::trim_white_space(text_param(params, "prompt").value_or("")));
  if (auto ratio = text_param(params, "aspect_ratio"); ratio && !ratio->empty()) request.aspect_ratio = *ratio;
  // An absent width or height stays unset rather than becoming 0.
  request.width = pixel_param(params, "width");
  request.height = pixel_param(params, "height");
  request.quality = text_param(params, "quality").value_or("1k");
  // An absent or non-array ref_images leaves the list unset, while an array, even an empty one,
  // sets it. Non-string items are dropped silently.
  if (auto it = params.find("ref_images"); it != params.end() && it->is_array()) {
    std::vector<std::string> refs;
    for (const auto& item : *it)
      if (item.is_string()) refs.push_back(item.get<std::string>());
    request.ref_images = std::move(refs);
  }
  // Any JSON number is accepted and narrowed to float, with no clamp to the schema's 0.0 to 1.0
  // range.
  if (auto it = params.find("ref_strength"); it != params.end() && it->is_number())
    request.ref_strength = static_cast<float>(it->get<double>());
  return request;
}

boost::asio::awaitable<ToolOutcome> NanoBananaImageGeneratorTool::execute(Json params, CancelFlag) const {
  const std::string call_id = vq_tools::web::new_call_id();
  VQ_INFO(kTarget, "[nanobanana_image_generator] Execute called, call_id={}", call_id);
  auto prompt = text_param(params, "prompt");
  // The prompt is checked here too, so execute refuses a missing or empty prompt without relying
  // on validate.
  if (!prompt || prompt->empty())
    co_return ToolResult::make_error(call_id, "prompt parameter is required")
        .with_display("❌ [nanobanana_image_generator] prompt parameter is required");
  const ImageBackendRequest request = nanobanana_request(model_, params);
  // Only the first 50 characters of the trimmed prompt are logged, cut on UTF-8 character
  // boundaries.
  VQ_INFO(kTarget, "Generating image with NanoBanana - prompt: {}..., quality: {}, aspect_ratio: {}",
          first_chars(request.prompt, 50), request.quality, vq_infra::text::debug_opt(request.aspect_ratio));
  auto images = co_await backend_->generate(request, *uploader_, store_, keep_local_file_);
  if (!images || images->empty()) {
    // An empty list from a successful call is reported as "Backend returned no images"; otherwise
    // the backend's error text is used.
    const std::string message = images ? std::string("Backend returned no images") : images.error();
    VQ_ERROR(kTarget, "Image generation failed: {}", message);
    co_return ToolResult::make_error(call_id, message).with_display("❌ [nanobanana_image_generator] " + message);
  }
  VQ_INFO(kTarget, "Image generated successfully: {}", images->front().url);
  Json list = Json::array();
  for (const auto& image : *images) list.push_back({{"image_url", image.url}});
  // task_id comes from the first image only.
  Json data = {{"status", "success"}, {"task_id", images->front().task_id}, {"images", std::move(list)}};
  std::string display = "✅ [nanobanana_image_generator] Image generated";
  // The reference count is mentioned only when the request carried at least one reference.
  if (request.ref_images && !request.ref_images->empty())
    display += fmt::format(" (image-to-image with {} reference(s))", request.ref_images->size());
  display += " - " + images->front().url;
  co_return ToolResult::make_success(call_id, std::move(data)).with_display(std::move(display));
}

}  // namespace vq_tools::media
