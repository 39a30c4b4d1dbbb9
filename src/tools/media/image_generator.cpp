/*
 * Generates one image from a text prompt. execute checks the prompt and aspect ratio. generate
 * then sends them through volcengine_, decodes the first base64 image of the reply and writes it
 * into the workspace folder held by store_. It uploads that file through uploader_ and, unless
 * keep_local_file_ is set, deletes the local copy. The result carries a freshly made task id and
 * the uploaded URL, and each failure on this path ends as an error result whose message also forms
 * the display text.
 */
#include "tools/media/image_generator.h"

#include "core/utils/utf8.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "infra/text/base64.h"
#include "infra/time/utc_format.h"
#include "tools/media/media_input.h"
#include "tools/web/call_id.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace vq_tools::media {
namespace {

using vq_core::tools::ToolResult;
constexpr const char* kTarget = "vq_tools::media::image_generator";
// Counted with char_count from the utf8 utilities rather than by std::string size. It matches
// maxLength in parameters.
constexpr std::size_t kMaxPromptChars = 800;
// The same five strings are written again in parameters as enum and description, and the two lists
// must be kept in step.
constexpr std::array<const char*, 5> kAspectRatios = {"1:1", "4:3", "3:2", "16:9", "21:9"};

}  // namespace

ImageGeneratorTool::ImageGeneratorTool(std::filesystem::path workspace,
                                       std::shared_ptr<const VolcengineClient> volcengine,
                                       std::shared_ptr<const vq_infra::object_storage::CosUploader> uploader,
                                       bool keep_local_file)
    : volcengine_(std::move(volcengine)),
      uploader_(std::move(uploader)),
      store_(std::move(workspace), ".images_generator"),
      keep_local_file_(keep_local_file) {}

Json ImageGeneratorTool::parameters() const {
  Json props = Json::object();
  props["prompt"] = {{"type", "string"},
                     {"description",
                      "Text description of the image to generate, maximum 800 characters. Example: 'A serene mountain "
                      "landscape at sunset with golden light reflecting on a calm lake, detailed, photorealistic'"},
                     {"minLength", 1},
                     {"maxLength", 800}};
  props["aspect_ratio"] = {
      {"type", "string"},
      {"description", "Image aspect ratio. Options: '1:1', '4:3', '3:2', '16:9', '21:9'. Default: '1:1'"},
      {"enum", Json::array({"1:1", "4:3", "3:2", "16:9", "21:9"})},
      {"default", "1:1"}};
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", Json::array({"prompt"})}};
}

// Rejects a missing prompt and any prompt outside 1 to 800 characters. The aspect ratio is checked
// only in execute.
bool ImageGeneratorTool::validate(const Json& params) const {
  auto prompt = text_param(params, "prompt");
  if (!prompt) return false;
  const std::size_t chars = vq_core::utils::char_count(*prompt);
  return chars >= 1 && chars <= kMaxPromptChars;
}

boost::asio::awaitable<ToolOutcome> ImageGeneratorTool::execute(Json params, CancelFlag) const {
  const std::string call_id = vq_tools::web::new_call_id();
  VQ_INFO(kTarget, "[image_generator] Execute called, call_id={}", call_id);
  VQ_INFO(kTarget, "[image_generator] Parameters: {}", vq_infra::json::to_string(params));
  auto fail = [&](std::string message) {
    std::string display = "❌ [image_generator] " + message;
    return ToolResult::make_error(call_id, std::move(message)).with_display(std::move(display));
  };
  auto prompt = text_param(params, "prompt");
  if (!prompt || prompt->empty()) {
    VQ_ERROR(kTarget, "[image_generator] Missing or empty prompt parameter");
    co_return fail("Missing or empty prompt parameter");
  }
  const std::string aspect_ratio = text_param(params, "aspect_ratio").value_or("1:1");
  VQ_INFO(kTarget, "[image_generator] Prompt: {}, aspect_ratio: {}", *prompt, aspect_ratio);
  // Only the first broken rule is reported, so an over-long prompt hides a bad aspect ratio. An
  // empty prompt has already been rejected above.
  std::optional<std::string> invalid;
  if (vq_core::utils::char_count(*prompt) > kMaxPromptChars)
    invalid = "prompt must be at most 800 characters";
  else if (std::ranges::find(kAspectRatios, aspect_ratio) == kAspectRatios.end())
    invalid = "Invalid aspect_ratio: " + aspect_ratio;
  if (invalid) {
    VQ_ERROR(kTarget, "[image_generator] Validation failed: {}", *invalid);
    co_return fail(*invalid);
  }
  VQ_INFO(kTarget, "[image_generator] Starting image generation...");
  auto generated = co_await generate(*prompt, aspect_ratio);
  if (!generated) {
    VQ_ERROR(kTarget, "[image_generator] Image generation failed: {}", generated.error());
    co_return fail(generated.error());
  }
  VQ_INFO(kTarget, "Image generated successfully: {}", generated->url);
  Json data = {{"status", "success"}, {"task_id", generated->task_id}, {"url", generated->url}};
  co_return ToolResult::make_success(call_id, std::move(data))
      .with_display("✅ [image_generator] Image generated - " + generated->url);
}

boost::asio::awaitable<std::expected<ImageGeneratorTool::Generated, std::string>> ImageGeneratorTool::generate(
    std::string prompt, std::string aspect_ratio) const {
  // Only the first 50 characters of the prompt are logged.
  VQ_INFO(kTarget, "Generating image with prompt: {}...", first_chars(prompt, 50));
  VQ_INFO(kTarget, "Aspect ratio: {}", aspect_ratio);
  Json params = {{"prompt", prompt}, {"aspect_ratio", aspect_ratio}};
  const std::string req_key = "jimeng_t2i_v40";
  auto pending = volcengine_->cv_process(req_key, std::move(params));
  auto answer = co_await std::move(pending);
  if (!answer) co_return std::unexpected(answer.error());
  const Json& doc = *answer;
  // Only the integer 10000 counts as success. A non-object reply or a missing or non-integer code
  // becomes -1, so the error reads "code=-1, message=Unknown error" when neither field is usable.
  const auto code_it = doc.is_object() ? doc.find("code") : doc.end();
  const std::int64_t code = code_it != doc.end() && code_it->is_number_integer() ? code_it->get<std::int64_t>() : -1;
  if (code != 10000) {
    const auto message_it = doc.is_object() ? doc.find("message") : doc.end();
    const std::string message =
        message_it != doc.end() && message_it->is_string() ? message_it->get<std::string>() : "Unknown error";
    co_return std::unexpected(fmt::format("Volcengine API error: code={}, message={}", code, message));
  }
  // The image must be a string at data.binary_data_base64[0]. Any other shape gives "No image data
  // in response", and further array elements are ignored.
  const Json* images = nullptr;
  if (auto data = doc.find("data"); data != doc.end() && data->is_object())
    if (auto list = data->find("binary_data_base64"); list != data->end() && list->is_array()) images = &*list;
  if (!images || images->empty() || !(*images)[0].is_string()) co_return std::unexpected("No image data in response");
  const std::string& encoded = (*images)[0].get_ref<const std::string&>();
  VQ_INFO(kTarget, "Successfully generated image, base64 len: {}", encoded.size());
  auto bytes = vq_infra::text::base64_decode(encoded);
  if (!bytes) co_return std::unexpected(bytes.error());

  // The task id is made here, not taken from the service reply. Together with the
  // second-resolution UTC stamp it keeps file names distinct.
  const std::string task_id = vq_tools::web::new_call_id();
  const std::string stamp = vq_infra::time::format_utc(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
  const std::string file_name = fmt::format("jimeng_t2i_{}_{}.png", stamp, task_id);
  auto written = co_await store_.write(file_name, std::move(*bytes));
  if (!written) co_return std::unexpected(written.error());
  VQ_INFO(kTarget, "Image saved to: {}", written->string());
  // The object key places the file under a folder named by the same stamp, so the key is
  // prefix/stamp/file name.
  const std::string key = fmt::format("jimeng_t2i/{}/{}", stamp, file_name);
  // The upload reads the path returned by write, so the local file must still exist here. Removal
  // comes only after this step.
  auto uploaded = co_await uploader_->upload_file(*written, key);
  if (!uploaded) co_return std::unexpected(uploaded.error().message);
  VQ_INFO(kTarget, "Image uploaded to COS: {}", *uploaded);
  // A failed deletion only logs a warning, because the image is already uploaded and the call
  // still succeeds.
  if (!keep_local_file_) {
    if (auto removed = co_await store_.remove(file_name); !removed)
      VQ_WARN(kTarget, "Failed to delete local file {}: {}", written->string(), removed.error());
  }
  co_return Generated{task_id, *uploaded};
}

}  // namespace vq_tools::media
