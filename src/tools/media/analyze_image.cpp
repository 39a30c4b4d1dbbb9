/*
 * Answers a request about one image with a vision model. execute loads the image: from a URL
 * through the fetcher's download, or from a local path after an existence check. It then gets the
 * router through vision_router. It sends one system message and one user message holding the
 * prompt from image_prompt and the image as a base64 data URL. The models in kModels are tried in
 * order until one replies. Each failure along the way returns an error result whose display line
 * carries the tool's prefix.
 */
#include "tools/media/analyze_image.h"

#include "infra/log/log.h"
#include "tools/web/call_id.h"

#include <fmt/format.h>

namespace vq_tools::media {
namespace {

using vq_core::tools::ToolResult;
namespace llm = vq_core::llm;
constexpr const char* kTarget = "vq_tools::media::image::understanding";
// This is the fallback order: the first model that answers is used, and the models after it are
// not tried.
constexpr const char* kModels[] = {"gpt-5.4-mini", "gpt-5", "gemini-2.5-flash", "claude-haiku-4-5"};
constexpr VisionLabels kLabels{"Initializing RouterProvider for ImageUnderstandingTool",
                               "Failed to load LLM config for image understanding",
                               "Failed to create RouterProvider for image understanding"};

}  // namespace

std::string image_prompt(const std::string& type) {
  // Matches analysis_type exactly; general or any unlisted value falls through to the generic
  // prompt.
  if (type == "code") return "Analyze this code screenshot. Extract the code content and explain what it does.";
  if (type == "ui") return "Analyze this UI design. Describe the interface elements and user experience.";
  if (type == "text") return "Extract all text content from this image and organize it clearly.";
  if (type == "chart") return "Analyze this chart/graph. Extract the data and provide insights.";
  return "Analyze this image and provide a detailed description.";
}

Json ImageUnderstandingTool::parameters() const {
  Json props = Json::object();
  props["image_input"] = {{"type", "string"}, {"description", "Image URL (http/https) or local file path"}};
  props["analysis_type"] = {{"type", "string"},
                            {"enum", Json::array({"general", "code", "ui", "text", "chart"})},
                            {"default", "general"},
                            {"description", "Analysis type: general, code, ui, text, chart"}};
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", Json::array({"image_input"})}};
}

bool ImageUnderstandingTool::validate(const Json& params) const {
  // Only a present, non-empty image_input is required; analysis_type is not checked against its
  // enum here.
  auto input = text_param(params, "image_input");
  return input && !input->empty();
}

boost::asio::awaitable<ToolOutcome> ImageUnderstandingTool::execute(Json params, CancelFlag) const {
  const std::string call_id = vq_tools::web::new_call_id();
  auto fail = [&](std::string message, std::string display) {
    return ToolResult::make_error(call_id, std::move(message)).with_display("❌ [analyze_image] " + display);
  };
  auto input = text_param(params, "image_input");
  if (!input || input->empty())
    co_return fail("Missing or empty image_input parameter", "Missing or empty image_input parameter");
  // A missing analysis_type becomes general; an unlisted value is kept and gets the generic
  // prompt.
  const std::string analysis_type = text_param(params, "analysis_type").value_or("general");
  // is_url decides the source, and the same flag later fills image_source and the display text.
  const bool from_url = is_url(*input);

  std::expected<PreparedImage, MediaError> image;
  if (from_url) {
    image = co_await fetcher_.download_image(*input);
    if (!image) {
      VQ_ERROR(kTarget, "Failed to download and process image: {}", image.error().message);
      co_return fail("Failed to download and process image: " + image.error().message,
                     "Failed to download image: " + image.error().message);
    }
  } else {
    if (!fetcher_.exists(*input)) co_return fail("Image not found: " + *input, "Image not found: " + *input);
    image = co_await fetcher_.read_local_image(*input);
    if (!image) {
      VQ_ERROR(kTarget, "Failed to read and process image: {}", image.error().message);
      co_return fail("Failed to read and process image: " + image.error().message,
                     "Failed to read image: " + image.error().message);
    }
  }

  auto router = co_await vision_router(router_, kLabels);
  if (!router) {
    VQ_ERROR(kTarget, "Failed to get RouterProvider: {}", router.error().message);
    co_return fail("Failed to initialize LLM router: " + router.error().message,
                   "Failed to initialize LLM: " + router.error().message);
  }

  // The reported size is the length of the base64 text sent, taken before that text is emptied,
  // not the file's size on disk.
  const std::size_t sent_bytes = image->base64.size();
  std::vector<llm::ContentPart> parts;
  parts.emplace_back(llm::TextPart{image_prompt(analysis_type), std::nullopt});
  parts.emplace_back(llm::ImageUrlPart{{fmt::format("data:{};base64,{}", image->media_type, image->base64), std::nullopt}});
  // The data URL in parts holds its own copy, so the base64 field is no longer needed.
  image->base64.clear();
  const std::vector<llm::ChatMessage> messages = {
      llm::ChatMessage::system("You are an expert image analyst. Provide clear, detailed analysis"),
      llm::ChatMessage::user(std::move(parts))};
  llm::ChatRequest request;
  request.messages = messages;
  request.temperature = 0.7;
  request.max_tokens = 2000;
  VQ_INFO(kTarget, "Calling vision model for image analysis (type: {})", analysis_type);

  std::optional<llm::ChatResponse> answer;
  // Only the most recent failure's message is kept, so the final error names the cause from the
  // last model tried.
  std::string last_error;
  for (const char* model : kModels) {
    const std::string model_name = model;
    auto pending = (*router)->chat(request, model_name);
    // Every model receives the same request unchanged.
    auto reply = co_await std::move(pending);
    if (reply) {
      answer = std::move(*reply);
      break;
    }
    VQ_WARN(kTarget, "Vision model {} failed: {}, trying next...", model, reply.error().message);
    last_error = reply.error().message;
  }
  if (!answer) {
    VQ_ERROR(kTarget, "All vision models failed: {}", last_error);
    co_return fail("Image analysis failed: " + last_error, "All vision models failed: " + last_error);
  }
  // A reply without content still counts as success and reports a fixed placeholder as the
  // analysis.
  const std::string analysis = answer->content.value_or("No response from vision model");
  VQ_INFO(kTarget, "Image analysis completed (type: {}, tokens: {})", analysis_type, usage_text(answer->usage));
  Json data = {{"analysis", analysis},
               {"analysis_type", analysis_type},
               {"image_source", from_url ? "URL" : "Local file"},
               {"image_size_bytes", sent_bytes}};
  co_return ToolResult::make_success(call_id, std::move(data))
      .with_display(fmt::format("✅ [analyze_image] Successfully analyzed {} ({})", from_url ? "URL" : "local file",
                                analysis_type));
}

}  // namespace vq_tools::media
