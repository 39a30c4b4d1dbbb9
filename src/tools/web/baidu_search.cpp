/*
 * Runs the baidu_search tool. validate accepts the call, baidu_settings fills defaults from the
 * arguments, and baidu_request_body shapes the JSON that execute posts with the key header. On a
 * 2xx answer that parses as JSON, the whole parsed answer is returned unchanged as raw_response,
 * along with the settings used and the elapsed seconds. A send failure, a non-2xx status or an
 * unparsable body becomes an error result with the same timing.
 */
#include "tools/web/baidu_search.h"

#include "core/utils/utf8.h"
#include "infra/json/json.h"
#include "infra/log/log.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace vq_tools::web {
namespace {

using vq_core::tools::ToolError;
using vq_core::tools::ToolResult;
namespace http = vq_infra::http_client;
constexpr const char* kTarget = "vq_tools::web::baidu_search";
// These lists must match the enum lists in parameters(), because validate and execute check
// against them and not against the schema.
constexpr std::array<std::string_view, 3> kTypes = {"web", "video", "image"};
constexpr std::array<std::string_view, 4> kRecency = {"week", "month", "semiyear", "year"};

// A linear comparison over a few fixed names.
template <std::size_t N>
bool one_of(const std::string& value, const std::array<std::string_view, N>& allowed) {
  for (auto a : allowed)
    if (value == a) return true;
  return false;
}

// A string argument must be one of `allowed`; other JSON types pass.
template <std::size_t N>
bool allowed_if_text(const Json& params, const char* key, const std::array<std::string_view, N>& allowed) {
  // A missing key or a non-string value passes. For example, "type": 5 passes validate,
  // baidu_settings then ignores it, and the default "web" is used.
  auto it = params.find(key);
  return it == params.end() || !it->is_string() || one_of(it->get<std::string>(), allowed);
}

}  // namespace

std::string BaiduSearchTool::description() const {
  return "Comprehensive search tool for both Chinese and international content. Suitable for querying websites, "
         "news, companies, products, and general information worldwide. Supports web, video, and image search. "
         "Note: web search also returns high-quality related images in web_extensions.images field, which are "
         "often more contextually relevant and suitable for website display than dedicated image search.";
}

Json BaiduSearchTool::parameters() const {
  Json props = Json::object();
  props["content"] = {{"type", "string"},
                      {"description", "Search content/keywords. Supports both Chinese and international content."}};
  props["type"] = {{"type", "string"},
                   {"enum", Json::array({"web", "video", "image"})},
                   {"default", "web"},
                   {"description",
                    "Search type: web (webpage search, also returns related images in web_extensions.images), video "
                    "(video search), image (dedicated image search)"}};
  // The 0-20 range in the description is for the model. baidu_settings takes any value that
  // u64_param yields, up to UINT32_MAX.
  props["top_k"] = {{"type", "integer"}, {"default", 2}, {"description", "Number of results to return (0-20)"}};
  props["search_recency_filter"] = {
      {"type", "string"},
      {"enum", Json::array({"week", "month", "semiyear", "year"})},
      {"default", "year"},
      {"description",
       "Filter by webpage publication time: week (last 7 days), month (last 30 days), semiyear (last 180 days), "
       "year (last 365 days)"}};
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", Json::array({"content"})}};
}

bool BaiduSearchTool::validate(const Json& params) const {
  if (!params.is_object()) return false;
  auto content = params.find("content");
  if (content == params.end() || !content->is_string()) return false;
  // Content made only of whitespace is refused, because the request sends the trimmed text.
  if (vq_core::utils::trim_whitespace(content->get<std::string>()).empty()) return false;
  return allowed_if_text(params, "type", kTypes) && allowed_if_text(params, "search_recency_filter", kRecency);
}

// Each field keeps its default unless the argument has the right type. For example, top_k 5 gives
// 5, but top_k 5000000000 exceeds UINT32_MAX and leaves 2.
BaiduSearchSettings baidu_settings(const Json& params) {
  BaiduSearchSettings s;
  s.content = vq_core::utils::trim_whitespace(params.value("content", std::string()));
  if (auto it = params.find("type"); it != params.end() && it->is_string()) s.search_type = *it;
  if (auto top = vq_core::tools::u64_param(params, "top_k"); top && *top <= UINT32_MAX)
    s.top_k = static_cast<std::uint32_t>(*top);
  if (auto it = params.find("search_recency_filter"); it != params.end() && it->is_string()) s.recency = *it;
  return s;
}

// The content goes in as a single user message. The type and top_k travel together in
// resource_type_filter.
Json baidu_request_body(const BaiduSearchSettings& s) {
  Json body = Json::object();
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", s.content}}});
  body["search_source"] = "baidu_search_v2";
  body["resource_type_filter"] = Json::array({Json{{"type", s.search_type}, {"top_k", s.top_k}}});
  body["search_recency_filter"] = s.recency;
  return body;
}

boost::asio::awaitable<ToolOutcome> BaiduSearchTool::execute(Json params, CancelFlag) const {
  const auto start = std::chrono::steady_clock::now();
  // execute repeats the object and content checks itself, and fails with a ToolError instead of a
  // result.
  if (!params.is_object()) co_return std::unexpected(ToolError{"Parameters must be an object"});
  if (!params.contains("content") || !params["content"].is_string())
    co_return std::unexpected(ToolError{"content must be a string"});
  const BaiduSearchSettings s = baidu_settings(params);
  // Only the type is checked again here. An unsupported one returns an error result with an empty
  // call id before any request is sent. The recency is not checked again.
  if (!one_of(s.search_type, kTypes)) {
    auto r = ToolResult::make_error(
                 "", fmt::format("Unsupported search type: {}, only supports: web, video, image", s.search_type))
                 .with_display(fmt::format("[baidu_search] Unsupported search type: {}", s.search_type));
    co_return r;
  }
  VQ_INFO(kTarget, "[BaiduSearch] Starting {} search: '{}' (top_k: {}, time range: {})", s.search_type, s.content,
          s.top_k, s.recency);
  http::Request request;
  request.url = api_url_;
  request.headers = {{"X-Appbuilder-Authorization", api_key_}, {"Content-Type", "application/json"}};
  request.body = vq_infra::json::to_string(baidu_request_body(s));

  // This starts as the send-failure message and keeps it when send returns no response.
  std::expected<Json, std::string> answer = std::unexpected(std::string("Failed to send request to Baidu API"));
  if (auto response = co_await client_->send(std::move(request))) {
    auto body = co_await response->read_all();
    const long status = response->status();
    // A non-2xx status carries the body text in the message. If the body could not be read, that
    // text is empty.
    if (status < 200 || status > 299) {
      answer = std::unexpected(fmt::format("Baidu API request failed with status {} {}: {}", status,
                                           http::reason_phrase(status), body ? *body : std::string()));
    } else if (auto parsed = body ? vq_infra::json::parse(*body) : std::expected<Json, vq_infra::json::JsonError>(
                                                                       std::unexpected(vq_infra::json::JsonError{}))) {
      answer = std::move(*parsed);
    } else {
      answer = std::unexpected(std::string("Failed to parse Baidu API response"));
    }
  }
  // The elapsed time runs from the start of execute, so it includes building the settings and
  // covers failed calls too.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!answer) {
    const std::string message = fmt::format("Baidu search failed: {}", answer.error());
    VQ_WARN(kTarget, "[BaiduSearch] {}", message);
    auto r = ToolResult::make_error("", message)
                 .with_display(fmt::format("[baidu_search] {}", vq_core::utils::truncate_with_ellipsis(message, 100)));
    r.execution_time = elapsed;
    co_return r;
  }
  // Results are counted only when the answer is an object with a "results" array. Otherwise the
  // count is 0, but the answer is still returned whole.
  const auto results = answer->is_object() ? answer->find("results") : answer->end();
  const std::size_t count = answer->is_object() && results != answer->end() && results->is_array() ? results->size() : 0;
  VQ_INFO(kTarget, "[BaiduSearch] Completed {} search: '{}' - got {} results, took {:.2f}s", s.search_type, s.content,
          count, elapsed);
  Json data = Json::object();
  data["content"] = s.content;
  data["search_type"] = s.search_type;
  data["top_k"] = s.top_k;
  data["search_recency_filter"] = s.recency;
  data["raw_response"] = std::move(*answer);
  data["elapsed_time"] = elapsed;
  // The display shortens the query to 30 characters. The data keeps it in full.
  auto r = ToolResult::make_success("", std::move(data))
               .with_display(fmt::format("[baidu_search] '{}' ({}, top_k={}): {} results ({:.2f}s)",
                                         vq_core::utils::truncate_with_ellipsis(s.content, 30), s.search_type, s.top_k,
                                         count, elapsed));
  r.execution_time = elapsed;
  co_return r;
}

}  // namespace vq_tools::web
