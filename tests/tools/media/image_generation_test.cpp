/*
 * Runs the two image generators against local stub services for the object store, the Volcengine
 * visual API and an image-task service. One generator is the Jimeng tool built on a Volcengine
 * client; the other is the NanoBanana tool built on a polling backend. The fixture makes one
 * HttpClient per test, and each helper call builds a fresh uploader and tool pointed at the stubs'
 * addresses. Tests queue stub answers, call a tool, then read what the stubs stored or received.
 * They also check the tool's result or error text, the captured log and the UTC stamps in object
 * keys. The final tests check request-body building and which tools register under which
 * environment variables.
 */
#include "tools/media/image_generator.h"
#include "tools/media/nanobanana.h"
#include "tools/media/registration.h"

#include "infra/log/capture.h"
#include "support/scoped_env.h"
#include "support/scoped_time_zone.h"
#include "tools/media/media_fixtures.h"
#include "tools/media/service_stubs.h"
#include "tools/workspace_fixture.h"

#include <nlohmann/json.hpp>

namespace {

using namespace media_test;
using vq_core::tools::Json;
using vq_infra::log::Level;
using vq_test::GatewayReply;
namespace media = vq_tools::media;
namespace storage = vq_infra::object_storage;
using namespace std::chrono_literals;

// A missing folder counts as empty, so the check holds whether the tool removed its local copy or
// never made the folder.
bool folder_is_empty(const std::filesystem::path& p) {
  return !std::filesystem::exists(p) || std::filesystem::is_empty(p);
}

class ImageGeneration : public WorkspaceTest {
 protected:
  // The workspace set-up runs first and provides ws_ and outside_. The one HttpClient made here is
  // shared by every client, uploader and tool the test builds, and a failed create stops the test
  // here.
  void SetUp() override {
    WorkspaceTest::SetUp();
    auto client = vq_infra::http_client::HttpClient::create();
    ASSERT_TRUE(client);
    client_ = *client;
  }
  storage::CosSettings cos_settings() const {
    storage::CosSettings s;
    s.secret_id = cos_.secret_id;
    s.secret_key = cos_.secret_key;
    s.bucket = cos_.bucket;
    s.domain = cos_.domain();
    s.scheme = "http";
    return s;
  }
  std::shared_ptr<storage::CosUploader> uploader() const {
    return std::make_shared<storage::CosUploader>(cos_settings(), client_);
  }
  // Each call builds a new tool with its own Volcengine client and uploader; the tool writes its
  // files under ws_.
  std::shared_ptr<media::ImageGeneratorTool> jimeng() const {
    auto volc = std::make_shared<media::VolcengineClient>(volc_.access_key, volc_.secret_key, volc_.endpoint(), client_);
    return std::make_shared<media::ImageGeneratorTool>(ws_, volc, uploader());
  }
  std::shared_ptr<media::NanoBananaImageGeneratorTool> nanobanana(media::BackendTiming timing = fast()) const {
    auto backend = std::make_unique<media::InternalServiceBackend>(service_.server.base_url() + "//", client_, timing, true);
    return std::make_shared<media::NanoBananaImageGeneratorTool>(ws_, uploader(), std::move(backend));
  }
  // A 10 ms poll interval keeps the polling tests quick. The wait, request and download limits
  // bound any case that never finishes.
  static media::BackendTiming fast() {
    media::BackendTiming t;
    t.poll_interval = 10ms;
    t.max_wait = 5s;
    t.request_timeout = 2s;
    t.download_timeout = 2s;
    return t;
  }
  // A success answer in the shape the Jimeng tool reads: code 10000, with the picture
  // base64-encoded as the only element of data.binary_data_base64.
  static GatewayReply volc_image(const std::string& png) {
    nlohmann::json body = {{"code", 10000},
                           {"message", "Success"},
                           {"data", {{"binary_data_base64", {vq_infra::text::base64_encode(png)}}}}};
    return GatewayReply::json(200, body.dump());
  }

  // The stubs live as long as the fixture. Tests fill their queues (answers, polls, files,
  // submission) and read back what they recorded (stored, problems, requests, signature_seen).
  CosStub cos_;
  VolcengineStub volc_;
  ImageServiceStub service_;
  std::shared_ptr<vq_infra::http_client::HttpClient> client_;
};

TEST_F(ImageGeneration, JimengPictureIsPublishedAndItsLocalCopyGone) {
  const std::string png = make_png(64, 48, 3);
  volc_.answers.push_back(volc_image(png));
  auto result = call(jimeng(), {{"prompt", "a cat on a mat"}, {"aspect_ratio", "16:9"}});
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_TRUE(volc_.problems.empty()) << volc_.problems.front();
  EXPECT_TRUE(cos_.problems.empty()) << cos_.problems.front();
  const Json& data = *result.result;
  const std::string url = data["url"];
  // "status" must come first when the result object is iterated.
  EXPECT_EQ(data.begin().key(), "status");
  EXPECT_EQ(data["status"], "success");
  EXPECT_EQ(result.display_to_user, "✅ [image_generator] Image generated - " + url);
  auto stored = cos_.stored();
  ASSERT_EQ(stored.size(), 1u);
  // Exactly one object was stored. Its key carries a leading slash, and its bytes must be the PNG
  // unchanged.
  const auto& [path, bytes] = *stored.begin();
  EXPECT_EQ(bytes, png);
  EXPECT_EQ(url, "http://" + cos_.host() + path);
  const std::string task_id = data["task_id"];
  // jimeng_t2i/<stamp>/jimeng_t2i_<stamp>_<task id>.png
  ASSERT_EQ(path.size(), std::string("/jimeng_t2i/20260417_093015/jimeng_t2i_20260417_093015_.png").size() + 36);
  const std::string stamp = path.substr(12, 15);
  EXPECT_EQ(path, "/jimeng_t2i/" + stamp + "/jimeng_t2i_" + stamp + "_" + task_id + ".png");
  // The stub records whether a Content-Type header reached it; the upload must carry none.
  EXPECT_FALSE(cos_.content_type_seen) << "no Content-Type is sent";
  // After publishing, the tool's local copy must be gone.
  EXPECT_TRUE(folder_is_empty(ws_ / ".images_generator"));

  // ordered_json keeps the request's key order, so comparing the dump also checks that req_key
  // comes after the caller's parameters.
  auto body = nlohmann::ordered_json::parse(volc_.server.requests().back().body);
  EXPECT_EQ(body.dump(), R"({"prompt":"a cat on a mat","aspect_ratio":"16:9","req_key":"jimeng_t2i_v40"})");
}

// "YYYYMMDD_HHMMSS" of the UTC clock now, worked out apart from the code.
std::string utc_stamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  // strftime returns the number of characters it wrote, 15 for this format, so the string holds
  // the stamp exactly, without the terminator.
  return std::string(text, std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &utc));
}

// On a host east of UTC the signature's date and the object keys still read
// the UTC clock: the service refuses a request dated hours off, and keys
// stamped in local time would sort a day's pictures under another day.
TEST_F(ImageGeneration, SignaturesAndObjectKeysReadTheUtcClockWhateverTheLocalZone) {
  vq_test::ScopedTimeZone zone;
  // The zone in effect must have a non-zero UTC offset, or a reading in local time could not be
  // told apart from a UTC one.
  ASSERT_NE(zone.offset_seconds(), 0);
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1740860130));  // 2025-03-01T20:15:30Z
  // With a fixed instant, the signature's X-Date and the date in its Credential scope are exact,
  // and both must show the instant's UTC time.
  const auto signed_request = media::sign_cv_process("AK", "SK", "http://v.example", "{}", at);
  std::map<std::string, std::string> headers(signed_request.headers.begin(), signed_request.headers.end());
  EXPECT_EQ(headers["X-Date"], "20250301T201530Z");
  EXPECT_NE(headers["Authorization"].find("Credential=AK/20250301/cn-north-1/cv/request,"), std::string::npos)
      << headers["Authorization"];

  const std::string png = make_png(16, 16, 3);
  volc_.answers.push_back(volc_image(png));
  // The image service serves the picture itself, and its single poll answer points at that path.
  service_.files["/img/1.png"] = GatewayReply::json(200, png);
  service_.polls = {ImageServiceStub::success({{{"image_url", service_.url("/img/1.png")}}})};
  // before and after bracket both calls. Fixed-width digit stamps compare as strings in time
  // order, so each key's stamp must fall between them.
  const std::string before = utc_stamp_now();
  auto jimeng_result = call(jimeng(), {{"prompt", "p"}});
  auto nanobanana_result = call(nanobanana(), {{"prompt", "p"}});
  const std::string after = utc_stamp_now();
  ASSERT_TRUE(jimeng_result.success) << jimeng_result.error.value_or("");
  ASSERT_TRUE(nanobanana_result.success) << nanobanana_result.error.value_or("");
  EXPECT_TRUE(volc_.problems.empty()) << volc_.problems.front();
  const auto stored = cos_.stored();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& [path, bytes] : stored) {
    // "/jimeng_t2i/<stamp>/..." and "/nanobanana_generated_images/<stamp>/..."
    const std::string stamp = path.substr(path.find('/', 1) + 1, 15);
    EXPECT_LE(before, stamp) << path;
    EXPECT_LE(stamp, after) << path;
  }
}

TEST_F(ImageGeneration, JimengFailuresAreReported) {
  // The same tool runs every case in turn. A case with no answer expects the tool to fail on its
  // parameters alone, so nothing is queued for it.
  struct Case {
    const char* name;
    Json params;
    std::optional<GatewayReply> answer;
    std::string error;  // exact, or a prefix ending in ": "
  };
  // Any code other than 10000 is echoed with its message. A reply with no code reports -1 and
  // "Unknown error". The HTML body is matched only by prefix, because a cause follows it. "abc" is
  // three characters, which is not a whole base64 group.
  const std::vector<Case> cases = {
      {"other code", {{"prompt", "x"}}, GatewayReply::json(200, R"({"code":50411,"message":"risky"})"),
       "Volcengine API error: code=50411, message=risky"},
      {"no code", {{"prompt", "x"}}, GatewayReply::json(403, R"({"error":"denied"})"),
       "Volcengine API error: code=-1, message=Unknown error"},
      {"no image", {{"prompt", "x"}}, GatewayReply::json(200, R"({"code":10000,"data":{"binary_data_base64":[]}})"),
       "No image data in response"},
      {"html", {{"prompt", "x"}}, GatewayReply::json(502, "<html>bad gateway</html>"),
       "Failed to send request to Volcengine API: "},
      {"bad base64", {{"prompt", "x"}}, GatewayReply::json(200, R"({"code":10000,"data":{"binary_data_base64":["abc"]}})"),
       "Invalid input length"},
      {"ratio", {{"prompt", "x"}, {"aspect_ratio", "9:16"}}, std::nullopt, "Invalid aspect_ratio: 9:16"},
      {"long prompt", {{"prompt", std::string(801, 'a')}}, std::nullopt, "prompt must be at most 800 characters"},
      {"empty prompt", {{"prompt", ""}}, std::nullopt, "Missing or empty prompt parameter"},
  };
  auto tool = jimeng();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) volc_.answers.push_back(*c.answer);
    // execute is called directly with a null context. has_value means the tool produced a result,
    // so the failure must be inside it and repeated in display_to_user.
    auto outcome = vq_test::run_async(tool->execute(c.params, nullptr));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->success);
    if (c.error.ends_with(": "))
      EXPECT_TRUE(outcome->error->starts_with(c.error)) << *outcome->error;
    else
      EXPECT_EQ(outcome->error, c.error);
    EXPECT_EQ(outcome->display_to_user, "❌ [image_generator] " + *outcome->error);
  }
  // None of the failed cases published anything.
  EXPECT_TRUE(cos_.stored().empty());
  // 800 characters, each two bytes, pass; 801 are refused before execute.
  std::string long_prompt;
  // "é" is two bytes in UTF-8, so 800 of them make 1600 bytes; the 800 limit counts characters,
  // not bytes.
  for (int i = 0; i < 800; ++i) long_prompt += "é";
  EXPECT_TRUE(tool->validate({{"prompt", long_prompt}}));
  EXPECT_FALSE(tool->validate({{"prompt", long_prompt + "é"}}));
  EXPECT_FALSE(call(tool, {{"prompt", long_prompt + "é"}}).success);
}

TEST_F(ImageGeneration, AFailedUploadLeavesThePictureInTheWorkspace) {
  volc_.answers.push_back(volc_image(make_png(8, 8, 3)));
  // The tool is built before the key changes, so its uploader keeps signing with the old key
  // copied by cos_settings, while the stub checks against the new one.
  auto tool = jimeng();
  cos_.secret_key = "another key";  // the stub now refuses the tool's signatures
  // An aspect_ratio given as a number is not used; the last check finds "1:1" in the request sent.
  auto result = call(tool, {{"prompt", "x"}, {"aspect_ratio", 16}});
  EXPECT_EQ(result.error, "COS upload failed: status=403 Forbidden, body=signature mismatch");
  // A failed upload leaves the generated file in .images_generator.
  EXPECT_FALSE(folder_is_empty(ws_ / ".images_generator"));
  EXPECT_EQ(nlohmann::json::parse(volc_.server.requests().back().body)["aspect_ratio"], "1:1");
}

TEST_F(ImageGeneration, OutputFolderThatLeadsOutOfTheWorkspaceIsRefused) {
  // The output folder is made a symlink to outside_. The tool must fail, writing nothing there and
  // uploading nothing.
  std::filesystem::create_symlink(outside_, ws_ / ".images_generator");
  volc_.answers.push_back(volc_image(make_png(8, 8, 3)));
  auto result = call(jimeng(), {{"prompt", "x"}});
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(folder_is_empty(outside_));
  EXPECT_TRUE(cos_.stored().empty());
}

TEST_F(ImageGeneration, UploaderSignsEveryPutAndReportsRefusals) {
  auto up = uploader();
  // The span runs from 60 seconds before the given second to 3600 after: 1700000000 − 60 =
  // 1699999940 and 1700000000 + 3600 = 1700003600.
  EXPECT_EQ(storage::cos_key_time(1'700'000'000), "1699999940;1700003600");
  const auto auth = storage::cos_authorization(cos_settings(), up->host(), "k", 1'700'000'000);
  // The first q-sign-time in the header must carry that span and be followed directly by an
  // identical q-key-time.
  EXPECT_EQ(auth.find("q-sign-time=1699999940;1700003600&q-key-time=1699999940;1700003600&"), auth.find("q-sign-time"));

  // A zero-byte file still uploads, and the stub stores it under the key with a leading slash.
  write(ws_ / "empty.bin", "");
  vq_infra::log::LogCapture log;
  auto url = vq_test::run_async(up->upload_file(ws_ / "empty.bin", "dir/empty.bin"));
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(*url, up->object_url("dir/empty.bin"));
  EXPECT_EQ(cos_.stored().at("/dir/empty.bin"), "");
  EXPECT_TRUE(cos_.problems.empty());
  // The headers are logged once, with the signature the service received
  // replaced; no debug line holds it or the key.
  std::vector<std::string> header_lines;
  for (const auto& line : log.messages(Level::Debug)) {
    if (line.starts_with("Upload headers: ")) header_lines.push_back(line);
    // No debug line may contain the secret key.
    EXPECT_EQ(line.find(cos_.secret_key), std::string::npos) << line;
  }
  ASSERT_EQ(header_lines.size(), 1u);
  EXPECT_NE(header_lines[0].find("q-signature=[redacted]"), std::string::npos) << header_lines[0];
  // The stub records the signature it received under its mutex, so it is read under the same lock.
  const std::string signature = [&] {
    std::lock_guard lock(cos_.mutex);
    return cos_.signature_seen;
  }();
  // The 40-character signature must not appear in any debug line either.
  ASSERT_EQ(signature.size(), 40u);
  for (const auto& line : log.messages(Level::Debug)) EXPECT_EQ(line.find(signature), std::string::npos) << line;
  // A key the stub refuses yields the 403 status and body in the error, and a missing local file
  // yields a read error.
  cos_.refused.insert("/dir/no.bin");
  write(ws_ / "no.bin", "data");
  auto refused = vq_test::run_async(up->upload_file(ws_ / "no.bin", "dir/no.bin"));
  EXPECT_EQ(refused.error().message, "COS upload failed: status=403 Forbidden, body=denied");
  auto unreadable = vq_test::run_async(up->upload_file(ws_ / "absent.bin", "dir/absent.bin"));
  EXPECT_EQ(unreadable.error().message, "Failed to read local file");
}

TEST_F(ImageGeneration, NanobananaPollsUntilSuccessAndPublishesEachImage) {
  const std::string png = make_png(32, 32, 3);
  service_.files["/img/1.png"] = GatewayReply::json(200, png);
  // Processing and pending keep the task waiting. The 503 is the third poll and only logs a
  // warning, as does the unknown "queued". The success lists three entries: one without image_url,
  // one good one, and one whose path is not in the stub's files. Only the good entry is published.
  service_.polls = {ImageServiceStub::status("processing"), ImageServiceStub::status("pending"),
                    GatewayReply::json(503, "busy"), ImageServiceStub::status("queued"),
                    ImageServiceStub::success({{{"note", "no url"}},
                                               {{"image_url", service_.url("/img/1.png")}},
                                               {{"image_url", service_.url("/img/missing.png")}}})};
  vq_infra::log::LogCapture log;
  // The prompt is trimmed and the non-string 5 is dropped from ref_images, so both the request and
  // the display count 2 references.
  auto result = call(nanobanana(), {{"prompt", "  a fox  "}, {"ref_images", {"http://r/1", 5, "http://r/2"}}});
  ASSERT_TRUE(result.success) << result.error.value_or("");
  auto stored = cos_.stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->second, png);
  EXPECT_TRUE(stored.begin()->first.starts_with("/nanobanana_generated_images/"));
  const Json& data = *result.result;
  EXPECT_EQ(data["task_id"], "t-1");
  ASSERT_EQ(data["images"].size(), 1u);
  const std::string url = data["images"][0]["image_url"];
  EXPECT_EQ(url, "http://" + cos_.host() + stored.begin()->first);
  EXPECT_EQ(result.display_to_user,
            "✅ [nanobanana_image_generator] Image generated (image-to-image with 2 reference(s)) - " + url);
  // Downloaded files in .nanobanana_images are removed once published.
  EXPECT_TRUE(folder_is_empty(ws_ / ".nanobanana_images"));
  EXPECT_TRUE(cos_.problems.empty());

  const auto requests = service_.server.requests();
  // The first request is the submission. The defaults expect_count 1 and quality "1k" come after
  // the trimmed prompt and before ref_images.
  EXPECT_EQ(requests.front().body,
            R"({"model":"google.nanobanana-pro","prompt":"a fox","expect_count":1,"quality":"1k","ref_images":["http://r/1","http://r/2"]})");
  auto warnings = log.messages(Level::Warn);
  for (const char* expected : {"Poll attempt 3 failed: HTTP 503 Service Unavailable", "Unknown task status: queued",
                               "Skipping image 0: no image_url in result"})
    EXPECT_NE(std::ranges::find(warnings, std::string(expected)), warnings.end()) << expected;
}

TEST_F(ImageGeneration, NanobananaFailuresEndTheCall) {
  struct Case {
    const char* name;
    std::deque<GatewayReply> polls;
    media::BackendTiming timing;
    std::string error;  // exact, or a prefix ending in "after "
  };
  // short_wait gives up on a task still processing after 150 ms. hung holds back its headers for 3
  // s, well past impatient's 200 ms request limit.
  auto short_wait = fast();
  short_wait.max_wait = 150ms;
  auto hung = ImageServiceStub::status("processing");
  hung.delay_before_headers = 3s;
  auto impatient = fast();
  impatient.request_timeout = 200ms;
  service_.files["/img/gone.png"] = GatewayReply::json(404, "gone");
  // Each case must end within 2 s, so the hung poll has to be abandoned at its request limit,
  // letting the next poll's "failed" end the call. A failed status without error_message falls
  // back to "task failed". When every download returns 404, nothing is left to publish.
  const std::vector<Case> cases = {
      {"failed", {GatewayReply::json(200, R"({"status":"failed","error_message":"unsafe prompt"})")}, fast(),
       "Task failed: unsafe prompt"},
      {"failed without reason", {ImageServiceStub::status("failed")}, fast(), "Task failed: task failed"},
      {"empty list", {ImageServiceStub::success(nlohmann::json::array())}, fast(),
       "Task succeeded but image_list is empty"},
      {"every download 404", {ImageServiceStub::success({{{"image_url", service_.url("/img/gone.png")}}})}, fast(),
       "Backend returned no images"},
      {"time-out", {ImageServiceStub::status("processing")}, short_wait, "Task t-1 timed out after "},
      // A poll that never answers is given up after its own limit, and the next one succeeds.
      {"hung poll", {hung, ImageServiceStub::status("failed")}, impatient, "Task failed: task failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.polls = c.polls;
    const auto start = std::chrono::steady_clock::now();
    auto result = call(nanobanana(c.timing), {{"prompt", "p"}});
    EXPECT_FALSE(result.success);
    if (c.error.ends_with("after "))
      EXPECT_TRUE(result.error->starts_with(c.error)) << *result.error;
    else
      EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.display_to_user, "❌ [nanobanana_image_generator] " + *result.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // Submission answers are checked next. A status it carries is quoted as JSON ("failed"), a
  // missing one prints as null, and HTTP 500 reports its status and body.
  service_.submission = GatewayReply::json(200, R"({"status":"failed"})");
  EXPECT_EQ(call(nanobanana(), {{"prompt", "p"}}).error, R"(Unexpected task status after submission: "failed")");
  service_.submission = GatewayReply::json(200, R"({"task_id":"t"})");
  EXPECT_EQ(call(nanobanana(), {{"prompt", "p"}}).error, "Unexpected task status after submission: null");
  service_.submission = GatewayReply::json(500, "broken");
  EXPECT_EQ(call(nanobanana(), {{"prompt", "p"}}).error,
            "submit_task failed: HTTP 500 Internal Server Error - broken");
  EXPECT_EQ(call(nanobanana(), {{"prompt", ""}}).success, false);
  // None of these calls stored anything.
  EXPECT_TRUE(cos_.stored().empty());
}

TEST_F(ImageGeneration, NanobananaNamesWhatWasAlreadyUploadedWhenALaterImageFails) {
  service_.files["/img/1.png"] = GatewayReply::json(200, make_png(8, 8, 3));
  service_.files["/img/2.png"] = GatewayReply::json(200, make_png(9, 9, 3));
  service_.polls = {ImageServiceStub::success({{{"image_url", service_.url("/img/1.png")}},
                                               {{"image_url", service_.url("/img/2.png")}}})};
  // The object store accepts the first upload and refuses later ones, so the error must name the
  // URL already published.
  cos_.refuse_after_first = true;
  auto result = call(nanobanana(), {{"prompt", "two"}});
  ASSERT_FALSE(result.success);
  auto stored = cos_.stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(result.error, "COS upload failed: status=403 Forbidden, body=denied (already uploaded: http://" +
                              cos_.host() + stored.begin()->first + ")");
}

TEST_F(ImageGeneration, RequestBodyKeepsOnlyTheKeysThatHold) {
  struct Case {
    Json params;
    std::string body;
  };
  // Without a quality key the body gains "1k". An empty aspect_ratio, a zero width and an empty
  // quality are left out; the empty quality drops quality altogether, while height 7 stays. A
  // negative width, a fractional height and a ref_strength without ref_images are all dropped.
  // With ref_images the strength is kept but passes through a single-precision float, so 0.7
  // prints as 0.699999988079071. An empty ref_images array is left out.
  const std::vector<Case> cases = {
      {{{"prompt", "p"}}, R"({"model":"m","prompt":"p","expect_count":1,"quality":"1k"})"},
      {{{"prompt", "p"}, {"aspect_ratio", ""}, {"width", 0}, {"height", 7}, {"quality", ""}},
       R"({"model":"m","prompt":"p","expect_count":1,"height":7})"},
      {{{"prompt", "p"}, {"width", -5}, {"height", 1.5}, {"ref_strength", 0.7}},
       R"({"model":"m","prompt":"p","expect_count":1,"quality":"1k"})"},
      {{{"prompt", "p"}, {"aspect_ratio", "16:9"}, {"ref_images", {"u"}}, {"ref_strength", 0.7}},
       R"({"model":"m","prompt":"p","expect_count":1,"quality":"1k","aspect_ratio":"16:9","ref_images":["u"],"ref_strength":0.699999988079071})"},
      {{{"prompt", "p"}, {"ref_images", Json::array()}}, R"({"model":"m","prompt":"p","expect_count":1,"quality":"1k"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(media::image_task_body(media::nanobanana_request("m", c.params)), c.body);
}

TEST_F(ImageGeneration, GeneratorsAreRegisteredOnlyWithTheirSettings) {
  struct Case {
    const char* name;
    std::vector<const char*> unset;
    std::vector<std::string> names;
  };
  // Both tools upload through the object store, so without COS_BUCKET neither registers. A missing
  // Volcengine endpoint leaves only nanobanana_image_generator, and a missing IMAGE_GEN_API_BASE
  // leaves only image_generator.
  const std::vector<Case> cases = {
      {"all set", {}, {"image_generator", "nanobanana_image_generator"}},
      {"no volcengine endpoint", {"VOLC_VISUAL_ENDPOINT"}, {"nanobanana_image_generator"}},
      {"no image service", {"IMAGE_GEN_API_BASE"}, {"image_generator"}},
      {"no bucket", {"COS_BUCKET"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ScopedEnv in each case sets the full group of variables again before that case's
    // unsets apply.
    vq_test::ScopedEnv env;
    env.set("COS_SECRET_ID", "id").set("COS_SECRET_KEY", "key").set("COS_BUCKET", "b-1");
    env.set("VOLC_ACCESS_KEY_ID", "ak").set("VOLC_SECRET_ACCESS_KEY", "sk").set("VOLC_VISUAL_ENDPOINT", "https://v");
    env.set("IMAGE_GEN_API_BASE", "https://img");
    for (const char* name : c.unset) env.unset(name);
    vq_core::tools::ToolRegistry registry;
    media::register_image_generators(registry, ws_);
    // The registered names must match exactly, order included.
    EXPECT_EQ(registry.list_names(), c.names);
  }
}

}  // namespace
