/*
 * Runs the web_search tool against Tavily. execute sends the query and the well-typed options from
 * tavily_request_body to the search endpoint. It then passes the body through read_tavily_answer,
 * which keeps only answer, results and query, and requires each result to have a fixed set of
 * fields. Network, status and parse failures each become an error result with its own display
 * text, and are logged as errors.
 */
#include "tools/web/web_search.h"

#include "core/utils/utf8.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "tools/web/call_id.h"

#include <fmt/format.h>

namespace vq_tools::web {
namespace {

using vq_core::tools::ToolError;
using vq_core::tools::ToolResult;
namespace http = vq_infra::http_client;
constexpr const char* kTarget = "vq_tools::web::web_search";

// The numeric status followed by http::reason_phrase for it, used in both the message and the
// display.
std::string status_text(long status) { return fmt::format("{} {}", status, http::reason_phrase(status)); }

// A required text field of a result.
std::expected<std::string, std::string> required_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for field `{}`, expected a string", key));
  return it->get<std::string>();
}

// An optional text field: missing or null reads as none.
std::expected<Json, std::string> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Json(nullptr);
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for field `{}`, expected a string", key));
  return *it;
}

// title, url and content must be strings. score defaults to 0.0 when missing, and raw_content is
// null when missing. Any other field of the item is dropped. A single bad item fails the whole
// answer.
std::expected<Json, std::string> read_result(const Json& item) {
  if (!item.is_object()) return std::unexpected(std::string("invalid type for a result, expected an object"));
  Json out = Json::object();
  for (const char* key : {"title", "url", "content"}) {
    auto text = required_text(item, key);
    if (!text) return std::unexpected(text.error());
    out[key] = *text;
  }
  double score = 0.0;
  if (auto it = item.find("score"); it != item.end()) {
    if (!it->is_number()) return std::unexpected(std::string("invalid type for field `score`, expected a number"));
    score = it->get<double>();
  }
  out["score"] = score;
  auto raw = optional_text(item, "raw_content");
  if (!raw) return std::unexpected(raw.error());
  out["raw_content"] = *raw;
  return out;
}

}  // namespace

Json WebSearchTool::parameters() const {
  Json props = Json::object();
  props["query"] = {{"type", "string"},
                    {"description", "Search query, complete the query conditions, such as date, name, place name, etc."}};
  props["max_results"] = {{"type", "integer"},
                          {"description", "Maximum number of results to return (default: 10)"},
                          {"default", 10}};
  props["search_depth"] = {
      {"type", "string"}, {"description", "Search depth (default: basic)"}, {"default", "basic"}};
  props["include_answer"] = {
      {"type", "boolean"}, {"description", "Include direct answer in results (default: true)"}, {"default", true}};
  props["include_raw_content"] = {{"type", "boolean"},
                                  {"description", "Include raw content in results (default: false)"},
                                  {"default", false}};
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", Json::array({"query"})}};
}

bool WebSearchTool::validate(const Json& params) const {
  // Only the query is checked. Options of the wrong type are not refused but skipped by
  // tavily_request_body.
  return params.is_object() && params.contains("query") && params["query"].is_string();
}

// The key goes in the JSON body, not a header. An option that is missing or has the wrong type is
// left out, so the service's own default applies to it.
Json tavily_request_body(const std::string& api_key, const Json& params) {
  Json body = Json::object();
  body["api_key"] = api_key;
  body["query"] = params.value("query", std::string());
  if (auto it = params.find("max_results"); it != params.end() && it->is_number_integer()) {
    // A u64 above the signed range does not fit the service's integer.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    } else {
      body["max_results"] = it->get<std::int64_t>();
    }
  }
  if (auto it = params.find("search_depth"); it != params.end() && it->is_string()) body["search_depth"] = *it;
  for (const char* key : {"include_answer", "include_raw_content"})
    if (auto it = params.find(key); it != params.end() && it->is_boolean()) body[key] = *it;
  return body;
}

// A missing answer reads as null, missing results as an empty array and a missing query as "". A
// wrong type in any of them fails the whole answer.
std::expected<Json, std::string> read_tavily_answer(std::string_view body) {
  auto parsed = vq_infra::json::parse(body);
  if (!parsed) return std::unexpected(parsed.error().message);
  const Json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(std::string("invalid type, expected an object"));
  auto answer = optional_text(doc, "answer");
  if (!answer) return std::unexpected(answer.error());
  Json results = Json::array();
  if (auto it = doc.find("results"); it != doc.end()) {
    if (!it->is_array()) return std::unexpected(std::string("invalid type for field `results`, expected a sequence"));
    for (const auto& item : *it) {
      auto one = read_result(item);
      if (!one) return std::unexpected(one.error());
      results.push_back(std::move(*one));
    }
  }
  std::string query;
  if (auto it = doc.find("query"); it != doc.end()) {
    if (!it->is_string()) return std::unexpected(std::string("invalid type for field `query`, expected a string"));
    query = it->get<std::string>();
  }
  return Json{{"answer", std::move(*answer)}, {"results", std::move(results)}, {"query", std::move(query)}};
}

boost::asio::awaitable<ToolOutcome> WebSearchTool::execute(Json params, CancelFlag) const {
  // The id is made before the checks, but a ToolError does not carry it. Only results do.
  const std::string call_id = new_call_id();
  if (!params.is_object() || !params.contains("query") || !params["query"].is_string())
    co_return std::unexpected(ToolError{"Missing query parameter"});
  const std::string query = params["query"].get<std::string>();
  const std::string shown = vq_core::utils::truncate_with_ellipsis(query, 100);
  http::Request request;
  request.url = api_base_ + "/search";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = vq_infra::json::to_string(tavily_request_body(api_key_, params));
  VQ_INFO(kTarget, "Performing Tavily search: {}", query);

  // The full message is logged and becomes the error. The display shows the query shortened to 100
  // characters.
  auto fail = [&](std::string message, std::string display) {
    VQ_ERROR(kTarget, "{}", message);
    return ToolResult::make_error(call_id, std::move(message)).with_display(std::move(display));
  };
  auto response = co_await client_->send(std::move(request));
  if (!response)
    co_return fail(fmt::format("Tavily search request failed: {}", response.error().message),
                   fmt::format("Tavily search '{}' failed: network error", shown));
  auto body = co_await response->read_all();
  const long status = response->status();
  if (status < 200 || status > 299)
    co_return fail(fmt::format("Tavily API error {}: {}", status_text(status), body ? *body : "Unknown error"),
                   fmt::format("Tavily search '{}' failed: HTTP {}", shown, status_text(status)));
  // When the body could not be read, the read error's message goes through the same parse-failure
  // path.
  std::expected<Json, std::string> answer =
      body ? read_tavily_answer(*body) : std::expected<Json, std::string>(std::unexpected(body.error().message));
  if (!answer)
    co_return fail(fmt::format("Failed to parse Tavily response: {}", answer.error()),
                   fmt::format("Tavily search '{}' failed: parse error", shown));
  // read_tavily_answer always returns an array for "results", so its size is the result count, and
  // it is 0 when the service sent none.
  const std::size_t count = (*answer)["results"].size();
  VQ_DEBUG(kTarget, "Tavily search completed: {} results for query '{}'", count, query);
  co_return ToolResult::make_success(call_id, std::move(*answer))
      .with_display(fmt::format("Tavily search '{}': {} results", shown, count));
}

}  // namespace vq_tools::web
