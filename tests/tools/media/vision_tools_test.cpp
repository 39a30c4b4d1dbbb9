/*
 * Drives the image and video understanding tools end to end in a temporary workspace, against two
 * scripted gateways. One gateway plays the model gateway and the other serves media URLs. SetUp
 * writes a model list and points the environment at it and at the model gateway. Each test then
 * builds tools over a MediaFetcher and checks what reached the model, through sent, along with
 * result fields and the error and display texts. Order matters within tests: replies are queued or
 * keyed by model before each call, and the models file is broken or restored between calls to
 * steer router construction.
 */
#include "tools/media/analyze_image.h"
#include "tools/media/analyze_video.h"

#include "infra/log/capture.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"
#include "tools/media/media_fixtures.h"
#include "tools/workspace_fixture.h"

#include <stb_image.h>

#include <nlohmann/json.hpp>

namespace {

using namespace media_test;
using vq_core::tools::Json;
using vq_infra::log::Level;
using vq_test::GatewayReply;
namespace media = vq_tools::media;

// Model list for the router. The tests below show the image tool trying the first four entries in
// order and the video tool using a single one.
constexpr const char* kModels = R"(providers:
  litellm_proxy:
    model_list:
      - model_name: gpt-5.4-mini
        litellm_params: {model: litellm_proxy/gpt-5.4-mini}
      - model_name: gpt-5
        litellm_params: {model: litellm_proxy/gpt-5}
      - model_name: gemini-2.5-flash
        litellm_params: {model: litellm_proxy/gemini-2.5-flash}
      - model_name: claude-haiku-4-5
        litellm_params: {model: litellm_proxy/claude-haiku-4-5}
      - model_name: doubao-seed-1-6
        litellm_params: {model: litellm_proxy/doubao-seed-1-6}
      - model_name: spare
        litellm_params: {model: litellm_proxy/spare}
        fallback_models: [gpt-5]
)";

// A minimal successful chat completion whose single choice carries text; the usage counts are
// arbitrary.
GatewayReply completion(const std::string& text) {
  nlohmann::json body = {{"id", "c1"},
                         {"object", "chat.completion"},
                         {"model", "m"},
                         {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}},
                                       {"finish_reason", "stop"}}}},
                         {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}, {"total_tokens", 10}}}};
  return GatewayReply::json(200, body.dump());
}

// The model and the media part of one recorded model request.
struct SentToModel {
  std::string model;
  std::string prompt;
  DataUrl media;
};

// Takes the user message to be second in messages, with the prompt first and the media part
// second. The media URL is read from image_url if present and otherwise from video_url; a body
// that is not JSON makes parse throw.
SentToModel sent(const vq_test::RecordedRequest& request) {
  auto body = nlohmann::json::parse(request.body);
  SentToModel out;
  out.model = body.value("model", "");
  const auto& parts = body["messages"][1]["content"];
  out.prompt = parts[0]["text"].get<std::string>();
  const auto& media_part = parts[1];
  const char* key = media_part.contains("image_url") ? "image_url" : "video_url";
  out.media = split_data_url(media_part[key]["url"].get<std::string>());
  return out;
}

class VisionTools : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    write(base_ / "models.yaml", kModels);
    // HOME and DEFAULT_MODELS_FILE lead to the list just written, and MEDIA_ALLOW_PRIVATE_URLS
    // lets downloads reach the loopback media gateway.
    env_.set("HOME", base_.string())
        .set("DEFAULT_MODELS_FILE", (base_ / "models.yaml").string())
        .set("LITELLM_PROXY_API_BASE", models_.base_url())
        .set("LITELLM_PROXY_API_KEY", "sk-test")
        .set("MEDIA_ALLOW_PRIVATE_URLS", "1");
    auto client = vq_infra::http_client::HttpClient::create();
    ASSERT_TRUE(client);
    client_ = *client;
  }
  // Every tool gets a fresh fetcher over the shared client, rooted at the workspace; the
  // private-address test shows the environment variable still decides whether loopback URLs are
  // fetched.
  media::MediaFetcher fetcher() const {
    return media::MediaFetcher{client_, media::MediaFetcher::private_addresses_allowed(), ws_};
  }
  std::shared_ptr<media::ImageUnderstandingTool> image_tool() const {
    return std::make_shared<media::ImageUnderstandingTool>(fetcher());
  }
  std::shared_ptr<media::VideoUnderstandingTool> video_tool() const {
    return std::make_shared<media::VideoUnderstandingTool>(fetcher());
  }
  // Invalid YAML, so building the model router fails until kModels is written back.
  void break_models_file() { write(base_ / "models.yaml", "providers: [unclosed"); }

  vq_test::ScopedEnv env_;
  vq_test::ScriptedGateway models_;  // the model gateway
  vq_test::ScriptedGateway media_;   // media URLs
  std::shared_ptr<vq_infra::http_client::HttpClient> client_;
};

TEST_F(VisionTools, PreparesEachPictureAsPromised) {
  // A 2048x2048 RGB picture with this smooth pattern compresses below the pass-through size,
  // leaving room to pad it.
  std::string padded = make_png(2048, 2048, 3);
  ASSERT_LT(padded.size(), media::kPassThroughBytes);
  padded.resize(media::kPassThroughBytes, '\0');  // after IEND: decoders stop reading there
  struct Case {
    const char* name;
    std::string bytes;
    const char* media_type;  // sent
    int width, height;       // sent; 0: the input's own bytes are sent
    const char* resize_log;  // "" when no resize is logged
  };
  // Padding makes the second case exactly kPassThroughBytes, which still passes, while one byte
  // more forces a JPEG re-encode at the same 2048x2048. The 4000x3000 JPEG scales by 2048/4000 to
  // 2048x1536. For each case the sent size and the logged resize line are checked separately, as
  // listed.
  const std::vector<Case> cases = {
      {"small png passes through", make_png(800, 600, 3), "image/png", 0, 0, ""},
      {"5 MiB png passes through", padded, "image/png", 0, 0, ""},
      {"one byte more is re-encoded", padded + std::string(1, '\0'), "image/jpeg", 2048, 2048, ""},
      {"4000x3000 jpeg", make_jpeg(4000, 3000), "image/jpeg", 2048, 1536, "Resized image to 2048x1536"},
      {"3000x7000 rgba png", make_png(3000, 7000, 4), "image/jpeg", 877, 2046, "Resized image to 877x2048"},
      {"2049x10 png", make_png(2049, 10, 3), "image/jpeg", 1844, 9, "Resized image to 2048x9"},
  };
  auto tool = image_tool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is overwritten each round, so the tool reads this case's bytes.
    write(ws_ / "pics" / "in.img", c.bytes);
    // One completion is queued per call, which the first model consumes.
    models_.enqueue(completion("a picture"));
    // A fresh capture each round, so only this call's info lines are searched.
    vq_infra::log::LogCapture log;
    auto result = call(tool, {{"image_input", "pics/in.img"}});
    ASSERT_TRUE(result.success) << result.error.value_or("");
    auto requests = models_.requests();
    auto got = sent(requests.back());
    EXPECT_EQ(got.media.media_type, c.media_type);
    // image_size_bytes is the base64 length of what was sent, not the raw count: 3 raw bytes count
    // as 4.
    EXPECT_EQ((*result.result)["image_size_bytes"], vq_infra::text::base64_encode(got.media.bytes).size());
    EXPECT_EQ((*result.result)["image_source"], "Local file");
    if (c.width == 0) {
      EXPECT_TRUE(got.media.bytes == c.bytes) << "the input's own bytes";
    } else {
      int w = 0, h = 0, channels = 0;
      // stbi_info reads only the header to get the size and channel count of what was sent.
      ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(got.media.bytes.data()),
                                        static_cast<int>(got.media.bytes.size()), &w, &h, &channels));
      EXPECT_EQ(std::pair(w, h), std::pair(c.width, c.height));
      EXPECT_EQ(channels, 3) << "no alpha";
    }
    auto infos = log.messages(Level::Info);
    // The whole info line must match. When resize_log is empty, resized is true only if some info
    // line is empty, and it is expected to be false.
    const bool resized = std::ranges::find(infos, std::string(c.resize_log)) != infos.end();
    EXPECT_EQ(resized, std::string(c.resize_log).size() > 0);
  }
}

// Each input must fail before any model call, with both a tool error and a user display text. The
// inputs cover unreadable pictures, missing relative paths, an upper-case URL scheme taken as a
// path, and any path or link leading out of the workspace, whether its target exists or not.
TEST_F(VisionTools, ImageFailuresAreNamed) {
  write(ws_ / "anim.gif", make_gif());
  write(ws_ / "notes.txt", "just words");
  write(ws_ / "empty.png", "");
  write(outside_ / "secret.png", make_png(8, 8, 3));
  // Links inside the workspace that point out, to a file, to nothing, and to a directory.
  std::filesystem::create_symlink(outside_ / "secret.png", ws_ / "link.png");
  std::filesystem::create_symlink(outside_ / "missing.png", ws_ / "dangling.png");
  std::filesystem::create_symlink(outside_, ws_ / "out");
  // Only the last case fetches a URL; its 404 is queued here.
  media_.enqueue(GatewayReply::json(404, "gone"));
  struct Case {
    std::string input;
    std::string error;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"anim.gif", "Failed to read and process image: Failed to load image", "Failed to read image: Failed to load image"},
      {"notes.txt", "Failed to read and process image: Failed to load image", "Failed to read image: Failed to load image"},
      {"empty.png", "Failed to read and process image: Failed to load image", "Failed to read image: Failed to load image"},
      {"docs/shot.png", "Image not found: docs/shot.png", "Image not found: docs/shot.png"},
      {"HTTP://example.com/a.png", "Image not found: HTTP://example.com/a.png", "Image not found: HTTP://example.com/a.png"},
      {(outside_ / "secret.png").string(),
       "Failed to read and process image: Path '" + (outside_ / "secret.png").string() + "' is outside the workspace",
       "Failed to read image: Path '" + (outside_ / "secret.png").string() + "' is outside the workspace"},
      {"link.png", "Failed to read and process image: Path 'link.png' is outside the workspace",
       "Failed to read image: Path 'link.png' is outside the workspace"},
      // Nothing there outside answers the same as something there.
      {(outside_ / "missing.png").string(),
       "Failed to read and process image: Path '" + (outside_ / "missing.png").string() + "' is outside the workspace",
       "Failed to read image: Path '" + (outside_ / "missing.png").string() + "' is outside the workspace"},
      {"dangling.png", "Failed to read and process image: Path 'dangling.png' is outside the workspace",
       "Failed to read image: Path 'dangling.png' is outside the workspace"},
      {"out/secret.png", "Failed to read and process image: Path 'out/secret.png' is outside the workspace",
       "Failed to read image: Path 'out/secret.png' is outside the workspace"},
      {"out/missing.png", "Failed to read and process image: Path 'out/missing.png' is outside the workspace",
       "Failed to read image: Path 'out/missing.png' is outside the workspace"},
      {media_.base_url() + "/missing.png", "Failed to download and process image: HTTP error: 404 Not Found",
       "Failed to download image: HTTP error: 404 Not Found"},
  };
  auto tool = image_tool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = call(tool, {{"image_input", c.input}});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.display_to_user, "❌ [analyze_image] " + c.display);
  }
  EXPECT_TRUE(models_.requests().empty()) << "no picture, no model call";
  // An empty input also fails; its texts are not pinned.
  EXPECT_FALSE(call(tool, {{"image_input", ""}}).success);
}

TEST_F(VisionTools, UrlsLeadingToPrivateAddressesAreRefusedUnlessAllowed) {
  // With the variable unset, the loopback URL is refused before any request reaches the media
  // gateway, so the queued reply stays unused.
  env_.unset("MEDIA_ALLOW_PRIVATE_URLS");
  media_.enqueue(GatewayReply::json(200, make_png(4, 4, 3)));
  auto result = call(image_tool(), {{"image_input", media_.base_url() + "/a.png"}});
  EXPECT_EQ(result.error, "Failed to download and process image: Failed to download image");
  EXPECT_TRUE(media_.requests().empty());

  env_.set("MEDIA_ALLOW_PRIVATE_URLS", "1");
  auto png = make_png(4, 4, 3);
  // The earlier reply is still queued. make_png is deterministic, so whichever reply is served
  // carries the same bytes as png.
  media_.enqueue(GatewayReply::json(200, png));
  models_.enqueue(completion("tiny"));
  result = call(image_tool(), {{"image_input", media_.base_url() + "/a.png"}, {"analysis_type", "code"}});
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ((*result.result)["image_source"], "URL");
  EXPECT_EQ(result.display_to_user, "✅ [analyze_image] Successfully analyzed URL (code)");
  EXPECT_EQ(sent(models_.requests().back()).media.bytes, png);
  EXPECT_EQ(sent(models_.requests().back()).prompt, media::image_prompt("code"));
}

// The first model fails with 500 and the second answers, so exactly one warning is logged and the
// fourth model is never asked.
TEST_F(VisionTools, ModelsAreTriedInOrderUntilOneAnswers) {
  write(ws_ / "a.png", make_png(16, 16, 3));
  auto failing = GatewayReply::json(500, R"({"error":{"message":"down"}})");
  models_.reply_for_model("gpt-5.4-mini", failing);
  models_.reply_for_model("gpt-5", completion("from gpt-5"));
  auto tool = image_tool();
  vq_infra::log::LogCapture log;
  // "CODE" is echoed back in analysis_type, yet the general prompt is sent, while "code" in the
  // test above selects its own prompt.
  auto result = call(tool, {{"image_input", "a.png"}, {"analysis_type", "CODE"}});
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ((*result.result)["analysis"], "from gpt-5");
  EXPECT_EQ((*result.result)["analysis_type"], "CODE");
  EXPECT_EQ(log.messages(Level::Warn).size(), 1u);
  for (const auto& r : models_.requests()) EXPECT_NE(sent(r).model, "claude-haiku-4-5");
  EXPECT_EQ(sent(models_.requests().back()).prompt, media::image_prompt("general"));

  // Every model failing: the last failure is the one reported.
  for (const char* m : {"gpt-5", "gemini-2.5-flash", "claude-haiku-4-5"}) models_.reply_for_model(m, failing);
  vq_infra::log::LogCapture all_fail;
  result = call(tool, {{"image_input", "a.png"}});
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.error->starts_with("Image analysis failed: ")) << *result.error;
  EXPECT_TRUE(result.display_to_user->starts_with("❌ [analyze_image] All vision models failed: "));
  auto warnings = all_fail.messages(Level::Warn);
  EXPECT_EQ(std::ranges::count_if(warnings, [](const std::string& w) { return w.starts_with("Vision model "); }), 4);
  EXPECT_TRUE(warnings.back().starts_with("Vision model claude-haiku-4-5 failed: "));
}

TEST_F(VisionTools, AnAnswerWithoutContentAndARouterThatCannotBeBuilt) {
  write(ws_ / "a.png", make_png(16, 16, 3));
  auto tool = image_tool();
  // The tool was built before the file broke, so the router is built only when a call needs it.
  break_models_file();
  vq_infra::log::LogCapture log;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = call(tool, {{"image_input", "a.png"}});
    EXPECT_EQ(result.error, "Failed to initialize LLM router: Failed to load LLM config for image understanding");
  }
  auto infos = log.messages(Level::Info);
  EXPECT_EQ(std::ranges::count(infos, std::string("Initializing RouterProvider for ImageUnderstandingTool")), 2)
      << "a failed build is tried again";

  // Restoring the file lets the next call build the router. A null content then yields the fixed
  // no-response text, and the call still counts as a success.
  write(base_ / "models.yaml", kModels);
  nlohmann::json empty = {{"id", "c"},
                          {"object", "chat.completion"},
                          {"model", "m"},
                          {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", nullptr}}},
                                        {"finish_reason", "stop"}}}}};
  models_.enqueue(GatewayReply::json(200, empty.dump()));
  auto result = call(tool, {{"image_input", "a.png"}});
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ((*result.result)["analysis"], "No response from vision model");
  EXPECT_EQ(result.display_to_user, "✅ [analyze_image] Successfully analyzed local file (general)");
}

TEST_F(VisionTools, VideoIsSentWholeWithTheTypeOfItsBytes) {
  // The file begins with webm_head and the rest is zeros, so the media type sent follows these
  // leading bytes. Duration, resolution and fps stay unknown.
  const std::string webm_head("\x1a\x45\xdf\xa3", 4);
  sparse_file(ws_ / "clips" / "a.webm", 5'242'880, webm_head);
  models_.reply_for_model("doubao-seed-1-6", completion("a clip"));
  auto result = call(video_tool(), {{"video_input", "clips/a.webm"}, {"analysis_type", "Summary"}});
  ASSERT_TRUE(result.success) << result.error.value_or("");
  const Json& data = *result.result;
  // 5242880 bytes divided by 1048576 gives the 5.00MB shown.
  EXPECT_EQ(data["video_info"], Json({{"file_size", "5.00MB"}, {"duration", "unknown"}, {"resolution", "unknown"},
                                      {"fps", "unknown"}}));
  EXPECT_EQ(data["video_size_bytes"], 5'242'880);
  EXPECT_EQ(data["video_source"], "Local file");
  EXPECT_EQ(data["video_input"], "clips/a.webm");
  EXPECT_EQ(data["analysis_type"], "Summary");
  auto got = sent(models_.requests().back());
  EXPECT_EQ(got.media.media_type, "video/webm");
  EXPECT_EQ(got.media.bytes.size(), 5'242'880u);
  EXPECT_EQ(got.prompt, media::video_prompt("general"));

  // One model only: its failure is the answer.
  models_.reply_for_model("doubao-seed-1-6", GatewayReply::json(500, R"({"error":{"message":"down"}})"));
  // Only requests made after this point are checked, and every one must go to the single video
  // model.
  const auto before = models_.requests().size();
  result = call(video_tool(), {{"video_input", "clips/a.webm"}});
  EXPECT_TRUE(result.error->starts_with("Video analysis failed: ")) << *result.error;
  for (std::size_t i = before; i < models_.requests().size(); ++i)
    EXPECT_EQ(sent(models_.requests()[i]).model, "doubao-seed-1-6");
}

TEST_F(VisionTools, VideoSizeLimits) {
  break_models_file();  // a video that passes the limit then stops at the router
  // kMaxVideoBytes itself passes the limit and fails only later at the router, while one byte more
  // is refused with its size.
  sparse_file(ws_ / "exact.mp4", media::kMaxVideoBytes);
  sparse_file(ws_ / "over.mp4", media::kMaxVideoBytes + 1);
  auto tool = video_tool();
  auto exact = call(tool, {{"video_input", "exact.mp4"}});
  EXPECT_EQ(exact.error, "Failed to initialize LLM router: Failed to load LLM config for video understanding");
  auto over = call(tool, {{"video_input", "over.mp4"}});
  // The limit plus one byte still prints as 100.0MB at one decimal.
  EXPECT_EQ(over.error, "Failed to read video: Video file too large: 100.0MB (max 100MB)");
  EXPECT_EQ(over.display_to_user, "❌ [analyze_video] Failed to read video: Video file too large: 100.0MB (max 100MB)");
  auto missing = call(tool, {{"video_input", "nope.mp4"}});
  EXPECT_EQ(missing.error, "Video not found: nope.mp4");

  // An announced length over the limit is refused before the body is read.
  auto huge = GatewayReply::json(200, "abc");
  // 157286400 bytes is 150 MiB, printed as 150.0MB. The body piece comes only after a five-second
  // gap, so finishing within four seconds shows the refusal came from the announced length alone.
  huge.announced_length = 157'286'400;
  huge.delay_between_pieces = std::chrono::seconds(5);
  huge.pieces.push_back("never read");
  media_.enqueue(huge);
  const auto start = std::chrono::steady_clock::now();
  auto announced = call(tool, {{"video_input", media_.base_url() + "/big.mp4"}});
  EXPECT_EQ(announced.error, "Failed to download video: Video file too large: 150.0MB (max 100MB)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
