/*
 * Runs image generation against a task-based HTTP service. generate calls submit_task to create a
 * task, poll_task to wait for its result list, and fetch_images to download each listed image,
 * write it through the PictureStore, upload it and collect the URLs. The steps run strictly in
 * that order, linked by the task id, and share only base_url_, client_ and timing_. The first
 * failing step ends the chain, and its message becomes the error. image_task_body builds the
 * submitted JSON.
 */
#include "tools/media/image_service.h"

#include "infra/log/log.h"
#include "infra/time/utc_format.h"
#include "tools/media/media_input.h"
#include "tools/utils/paths.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

namespace vq_tools::media {
namespace {

namespace http = vq_infra::http_client;
using vq_infra::json::Json;
constexpr const char* kTarget = "vq_tools::media::image_service";

std::string status_text(long status) { return fmt::format("{} {}", status, http::reason_phrase(status)); }
// Any 2xx status counts, including 204.
bool is_success(long status) { return status >= 200 && status <= 299; }

// A random UUID with its four hyphens removed, leaving 32 hex digits. The generator is
// thread_local, so no instance is shared between threads.
std::string uuid_hex() {
  thread_local boost::uuids::random_generator generator;
  std::string text = boost::uuids::to_string(generator());
  std::erase(text, '-');
  return text;
}

// A failure once some images are already public: the caller learns where.
std::string with_uploaded(std::string message, const std::vector<GeneratedImage>& uploaded) {
  // With nothing uploaded the message is returned unchanged. Two uploads give "msg (already
  // uploaded: u1, u2)".
  if (uploaded.empty()) return message;
  std::string urls;
  for (const auto& image : uploaded) urls += (urls.empty() ? "" : ", ") + image.url;
  return fmt::format("{} (already uploaded: {})", message, urls);
}

}  // namespace

// expect_count is always 1. quality is left out when empty, width and height when unset or 0, and
// ref_images when unset or empty. ref_strength is sent only together with ref_images, so a
// strength of 0.5 without references is dropped. The float is widened to double for the JSON.
std::string image_task_body(const ImageBackendRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  body["prompt"] = request.prompt;
  body["expect_count"] = 1;
  if (!request.quality.empty()) body["quality"] = request.quality;
  if (request.aspect_ratio) body["aspect_ratio"] = *request.aspect_ratio;
  if (request.width && *request.width != 0) body["width"] = *request.width;
  if (request.height && *request.height != 0) body["height"] = *request.height;
  const bool with_refs = request.ref_images && !request.ref_images->empty();
  if (with_refs) body["ref_images"] = *request.ref_images;
  if (with_refs && request.ref_strength) body["ref_strength"] = static_cast<double>(*request.ref_strength);
  return vq_infra::json::to_string(body);
}

InternalServiceBackend::InternalServiceBackend(std::string base_url, std::shared_ptr<http::HttpClient> client,
                                               BackendTiming timing, bool allow_private_addresses)
    : base_url_(vq_tools::utils::without_trailing_slashes(std::move(base_url))),
      client_(std::move(client)),
      timing_(timing),
      allow_private_addresses_(allow_private_addresses) {
  VQ_INFO(kTarget, "InternalServiceBackend base_url: {}", base_url_);
}

boost::asio::awaitable<std::expected<std::string, std::string>> InternalServiceBackend::submit_task(
    const ImageBackendRequest& task) const {
  http::Request request;
  request.url = base_url_ + "/api/v1/create/image_gen";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = image_task_body(task);
  request.timeout = timing_.request_timeout;
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  // The body is read before the status check so an HTTP error can quote it. If that read failed,
  // the error quotes an empty body instead.
  auto text = co_await response->read_all();
  if (!is_success(response->status()))
    co_return std::unexpected(
        fmt::format("submit_task failed: HTTP {} - {}", status_text(response->status()), text ? *text : ""));
  if (!text) co_return std::unexpected(text.error().message);
  auto answer = vq_infra::json::parse(*text);
  if (!answer) co_return std::unexpected(answer.error().message);
  // The reply must be an object whose status is exactly "processing". Any other value is an error,
  // including an immediate "success" or a missing status, which is printed as null.
  const Json status = answer->is_object() && answer->contains("status") ? (*answer)["status"] : Json(nullptr);
  if (!(status.is_string() && status.get<std::string>() == "processing"))
    co_return std::unexpected(
        fmt::format("Unexpected task status after submission: {}", vq_infra::json::to_string(status)));
  auto id = answer->find("task_id");
  if (id == answer->end() || !id->is_string()) co_return std::unexpected("No task_id in response");
  VQ_INFO(kTarget, "InternalServiceBackend task submitted: {}", id->get<std::string>());
  co_return id->get<std::string>();
}

boost::asio::awaitable<std::expected<Json, std::string>> InternalServiceBackend::poll_task(
    const std::string& task_id) const {
  // Each attempt checks the deadline first. With the default 10 s interval and 1800 s limit, at
  // most about 181 queries go out if each returns instantly. Request time counts toward the limit,
  // because elapsed is measured from the start.
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t attempts = 0;
  while (true) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed > timing_.max_wait)
      co_return std::unexpected(fmt::format("Task {} timed out after {}s ({} attempts)", task_id,
                                            std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(),
                                            attempts));
    // The first query goes out at once, and only later ones wait poll_interval.
    if (attempts > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timing_.poll_interval);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    ++attempts;
    http::Request request;
    request.method = "GET";
    request.url = fmt::format("{}/api/v1/query/image_gen?task_id={}", base_url_,
                              boost::urls::encode(task_id, boost::urls::unreserved_chars));
    request.timeout = timing_.request_timeout;
    auto response = co_await client_->send(std::move(request));
    // Transport errors, non-2xx statuses, unreadable bodies and bad JSON are logged and retried,
    // never returned. Only the deadline ends a run of such failures.
    if (!response) {
      VQ_WARN(kTarget, "Poll attempt {} error: {}", attempts, response.error().message);
      continue;
    }
    auto text = co_await response->read_all();
    if (!is_success(response->status())) {
      VQ_WARN(kTarget, "Poll attempt {} failed: HTTP {}", attempts, status_text(response->status()));
      continue;
    }
    if (!text) {
      VQ_WARN(kTarget, "Poll attempt {} error: {}", attempts, text.error().message);
      continue;
    }
    auto answer = vq_infra::json::parse(*text);
    if (!answer) {
      VQ_WARN(kTarget, "Poll attempt {} parse error: {}", attempts, answer.error().message);
      continue;
    }
    // A missing or non-string status becomes empty, which gets the unknown-status warning and
    // another poll.
    std::string status;
    if (auto it = answer->find("status"); answer->is_object() && it != answer->end() && it->is_string())
      status = it->get<std::string>();
    VQ_INFO(kTarget, "Poll #{}: task_id={}, status={}", attempts, task_id, status);
    // Success needs a non-empty response.image_list array. The array is returned as it is, and its
    // items are checked in fetch_images.
    if (status == "success") {
      const Json* list = nullptr;
      if (auto r = answer->find("response"); r != answer->end() && r->is_object())
        if (auto l = r->find("image_list"); l != r->end() && l->is_array()) list = &*l;
      if (!list || list->empty()) co_return std::unexpected("Task succeeded but image_list is empty");
      co_return *list;
    }
    if (status == "failed") {
      std::string message = "task failed";
      if (auto m = answer->find("error_message"); m != answer->end() && m->is_string()) message = m->get<std::string>();
      co_return std::unexpected(fmt::format("Task failed: {}", message));
    }
    // "processing" and "pending" keep polling silently. Any other status also keeps polling but
    // logs a warning, so only success, failed or the deadline end the loop.
    if (status != "processing" && status != "pending") VQ_WARN(kTarget, "Unknown task status: {}", status);
  }
}

boost::asio::awaitable<std::expected<std::vector<GeneratedImage>, std::string>> InternalServiceBackend::fetch_images(
    const Json& image_list, const std::string& task_id, const vq_infra::object_storage::CosUploader& uploader,
    const PictureStore& store, bool keep_local_file) const {
  std::vector<GeneratedImage> images;
  // One UTC stamp is taken for the whole batch. A random hex suffix per file keeps names in the
  // same second apart.
  const std::string ts = vq_infra::time::format_utc(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
  for (std::size_t i = 0; i < image_list.size(); ++i) {
    const Json& item = image_list[i];
    auto url_it = item.is_object() ? item.find("image_url") : item.end();
    // An item without a string image_url is skipped, and so is a download with a non-2xx status.
    // Skipped images simply shrink the result, which can end up empty without any error.
    if (url_it == item.end() || !url_it->is_string()) {
      VQ_WARN(kTarget, "Skipping image {}: no image_url in result", i);
      continue;
    }
    http::Request request;
    request.method = "GET";
    request.url = url_it->get<std::string>();
    request.timeout = timing_.download_timeout;
    request.follow_redirects = true;
    // Redirects are followed, and unless allow_private_addresses_ is set the client is asked to
    // reach public addresses only.
    request.public_addresses_only = !allow_private_addresses_;
    auto response = co_await client_->send(std::move(request));
    // A transport failure aborts the whole batch, unlike a bad status. The error lists the URLs
    // already uploaded.
    if (!response) co_return std::unexpected(with_uploaded(response.error().message, images));
    if (!is_success(response->status())) {
      VQ_WARN(kTarget, "Failed to download image {}: HTTP {}", i, status_text(response->status()));
      continue;
    }
    std::string bytes;
    bool done = false;
    // The body is read piece by piece until an empty piece marks its end. A piece that would push
    // the total past kMaxImageBytes aborts the batch, and the message shows the limit shifted down
    // by 20 bits, in whole MiB.
    while (!done) {
      auto piece = co_await response->next_piece();
      if (!piece) co_return std::unexpected(with_uploaded(piece.error().message, images));
      if (!*piece) {
        done = true;
      } else if (bytes.size() + (*piece)->size() > kMaxImageBytes) {
        co_return std::unexpected(
            with_uploaded(fmt::format("Image {} is larger than {} MiB", i, kMaxImageBytes >> 20), images));
      } else {
        bytes += **piece;
      }
    }
    const std::string file_name = fmt::format("nanobanana_{}_{}.png", ts, uuid_hex());
    auto written = co_await store.write(file_name, std::move(bytes));
    if (!written) co_return std::unexpected(with_uploaded(written.error(), images));
    const std::string key = fmt::format("nanobanana_generated_images/{}/{}", ts, file_name);
    auto uploaded = co_await uploader.upload_file(*written, key);
    if (!uploaded) co_return std::unexpected(with_uploaded(uploaded.error().message, images));
    VQ_INFO(kTarget, "Image {} uploaded to COS: {}", i, *uploaded);
    // The removal result is ignored, so a leftover file never fails the call.
    if (!keep_local_file) co_await store.remove(file_name);
    images.push_back(GeneratedImage{*uploaded, task_id});
  }
  co_return images;
}

boost::asio::awaitable<std::expected<std::vector<GeneratedImage>, std::string>> InternalServiceBackend::generate(
    const ImageBackendRequest& request, const vq_infra::object_storage::CosUploader& uploader,
    const PictureStore& store, bool keep_local_file) const {
  // The three steps depend on each other in order: polling needs the submitted task id, and
  // fetching needs the polled image list.
  auto task_id = co_await submit_task(request);
  if (!task_id) co_return std::unexpected(task_id.error());
  auto image_list = co_await poll_task(*task_id);
  if (!image_list) co_return std::unexpected(image_list.error());
  co_return co_await fetch_images(*image_list, *task_id, uploader, store, keep_local_file);
}

}  // namespace vq_tools::media
