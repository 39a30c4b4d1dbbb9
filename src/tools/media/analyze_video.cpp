/*
 * Describes one video with a vision model. The video is fetched from a URL or read from a
 * workspace file, encoded whole into a base64 data URL, and sent in a single chat request to one
 * fixed model, with a prompt chosen by analysis type. The router comes through vision_router from
 * router_, and kLabels supplies the wording for its setup. Every failure becomes an error result
 * whose display carries the tool prefix. Success returns the model's text together with size and
 * source metadata.
 */
#include "tools/media/analyze_video.h"

#include "infra/log/log.h"
#include "infra/text/base64.h"
#include "tools/web/call_id.h"

#include <fmt/format.h>

namespace vq_tools::media {
namespace {

using vq_core::tools::ToolResult;
namespace llm = vq_core::llm;
constexpr const char* kTarget = "vq_tools::media::video::understanding";
constexpr const char* kModel = "doubao-seed-1-6";
// Wording handed to vision_router for router setup: one initialization message and two failure
// messages, one for loading the config and one for creating the router.
constexpr VisionLabels kLabels{"Initializing RouterProvider for VideoUnderstandingTool",
                               "Failed to load LLM config for video understanding",
                               "Failed to create RouterProvider for video understanding"};

}  // namespace

// Matches the type exactly and case-sensitively. "general", an empty string and any unknown type
// all fall through to the comprehensive prompt, so a bad analysis_type never fails the call.
std::string video_prompt(const std::string& type) {
  if (type == "action")
    return "Analyze the actions and movements in this video. Describe what people/objects are doing and how the "
           "scene evolves.";
  if (type == "scene")
    return "Analyze the scene changes in this video. Describe different scenes, locations, and transitions.";
  if (type == "transcript") return "Extract and transcribe any visible text, speech, or captions from this video.";
  if (type == "summary") return "Provide a brief summary of this video. Focus on key points and main content.";
  return "Analyze this video. Provide a comprehensive description of the content, main subjects, activities, and "
         "overall theme.";
}

// Divides by 1048576 (2^20), so the unit is binary: 5242880 bytes gives "5.00MB" and 1500000 bytes
// gives "1.43MB".
std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.2f}MB", static_cast<double>(bytes) / 1048576.0);
}

Json VideoUnderstandingTool::parameters() const {
  Json props = Json::object();
  props["video_input"] = {{"type", "string"}, {"description", "Video URL (http/https) or local file path"}};
  props["analysis_type"] = {
      {"type", "string"},
      {"enum", Json::array({"general", "action", "scene", "transcript", "summary"})},
      {"default", "general"},
      {"description",
       "Analysis type: general (overview), action (detect actions), scene (scene changes), transcript (extract "
       "text/speech), summary (brief summary)"}};
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", Json::array({"video_input"})}};
}

// Only video_input is checked. analysis_type needs no check because video_prompt falls back on
// unknown values.
bool VideoUnderstandingTool::validate(const Json& params) const {
  auto input = text_param(params, "video_input");
  return input && !input->empty();
}

boost::asio::awaitable<ToolOutcome> VideoUnderstandingTool::execute(Json params, CancelFlag) const {
  const std::string call_id = vq_tools::web::new_call_id();
  // Message and display are passed separately: the message goes into the error result and the
  // display gets the tool prefix. The two differ for router and model failures.
  auto fail = [&](std::string message, std::string display) {
    return ToolResult::make_error(call_id, std::move(message)).with_display("❌ [analyze_video] " + display);
  };
  auto input = text_param(params, "video_input");
  if (!input || input->empty())
    co_return fail("Missing or empty video_input parameter", "Missing or empty video_input parameter");
  const std::string analysis_type = text_param(params, "analysis_type").value_or("general");
  // is_url alone picks the source, and anything it does not accept as a URL is treated as a
  // workspace path.
  const bool from_url = is_url(*input);

  std::expected<PreparedVideo, MediaError> video;
  if (from_url) {
    video = co_await fetcher_.download_video(*input);
    if (!video) {
      VQ_ERROR(kTarget, "Failed to download video: {}", video.error().message);
      co_return fail("Failed to download video: " + video.error().message,
                     "Failed to download video: " + video.error().message);
    }
  } else {
    // The existence check runs first so a missing file gets its own "Video not found" message
    // instead of a read error.
    if (!fetcher_.exists(*input)) co_return fail("Video not found: " + *input, "Video not found: " + *input);
    video = co_await fetcher_.read_local_video(*input);
    if (!video) {
      VQ_ERROR(kTarget, "Failed to read video: {}", video.error().message);
      co_return fail("Failed to read video: " + video.error().message, "Failed to read video: " + video.error().message);
    }
  }
  // The size is taken before the bytes are released below, because the log and the result both
  // report it.
  const std::uint64_t size = video->bytes.size();
  VQ_INFO(kTarget, "Video info: file size = {:.2f}MB", static_cast<double>(size) / 1048576.0);
  VQ_INFO(kTarget, "Converting video to base64...");
  // The whole video is inlined under its media type, and base64 grows it by a third: 30 MiB of
  // video becomes 40 MiB of text.
  std::string data_url = fmt::format("data:{};base64,", video->media_type);
  data_url += vq_infra::text::base64_encode(video->bytes);
  // clear alone keeps the capacity; shrink_to_fit also asks for it to be freed, so the raw copy
  // need not live on beside the encoded one during the model call.
  video->bytes.clear();
  video->bytes.shrink_to_fit();

  // The router is requested only after encoding, so a router failure discards the encoded data
  // already built.
  auto router = co_await vision_router(router_, kLabels);
  if (!router) {
    VQ_ERROR(kTarget, "Failed to get RouterProvider: {}", router.error().message);
    co_return fail("Failed to initialize LLM router: " + router.error().message,
                   "Failed to initialize LLM: " + router.error().message);
  }
  std::vector<llm::ContentPart> parts;
  parts.emplace_back(llm::TextPart{video_prompt(analysis_type), std::nullopt});
  // data_url is moved into the message part and must not be used after this line.
  parts.emplace_back(llm::VideoUrlPart{{std::move(data_url)}});
  const std::vector<llm::ChatMessage> messages = {
      llm::ChatMessage::system("You are an expert video analyst. Provide clear, detailed analysis based on the video"),
      llm::ChatMessage::user(std::move(parts))};
  llm::ChatRequest request;
  request.messages = messages;
  request.temperature = 0.7;
  request.max_tokens = 2000;
  VQ_INFO(kTarget, "Calling vision model for video analysis (type: {})", analysis_type);
  const std::string model_name = kModel;
  // The model name is fixed, so analysis_type changes only the prompt, never the model.
  auto pending = (*router)->chat(request, model_name);
  auto reply = co_await std::move(pending);
  if (!reply) {
    VQ_ERROR(kTarget, "LLM call failed: {}", reply.error().message);
    co_return fail("Video analysis failed: " + reply.error().message, "LLM call failed: " + reply.error().message);
  }
  // A reply without content still counts as success and carries a placeholder as its analysis.
  const std::string analysis = reply->content.value_or("No response from vision model");
  VQ_INFO(kTarget, "Video analysis completed (type: {}, tokens: {})", analysis_type, usage_text(reply->usage));
  // Only the file size is measured. Duration, resolution and fps are always reported as unknown.
  Json info = {{"file_size", megabytes(size)}, {"duration", "unknown"}, {"resolution", "unknown"}, {"fps", "unknown"}};
  Json data = {{"analysis", analysis},
               {"analysis_type", analysis_type},
               {"video_info", std::move(info)},
               {"video_source", from_url ? "URL" : "Local file"},
               {"video_input", *input},
               {"video_size_bytes", size}};
  co_return ToolResult::make_success(call_id, std::move(data))
      .with_display(fmt::format("✅ [analyze_video] Successfully analyzed {} ({})", from_url ? "URL" : "local file",
                                analysis_type));
}

}  // namespace vq_tools::media
