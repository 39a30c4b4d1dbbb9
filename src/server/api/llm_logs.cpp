/*
 * Serves LLM usage reports read from the process-wide request logger: usage for a filter, an
 * overall summary, one session, and a batch over up to 100 chats. Each handler reads its query or
 * body, logs it, fetches the global logger and answers 503 when none is set. It then turns the
 * optional start and end texts into a period, 7 days back by default or 30 for the summary, and
 * awaits the logger's aggregate queries. Usage, session and batch errors share the answer shape
 * built by logs_response, while the summary and the batch success have shapes of their own.
 * Negative counts from the logger are clamped to zero before being sent.
 */
#include "server/api/llm_logs.h"

#include "core/llm/request_logger/request_logger.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "server/http/extract.h"

namespace vq_server::api::llm_logs {
namespace {

constexpr const char* kTarget = "vq_server::api::llm_logs";
// A batch naming more chats than this is refused with 400 before any query runs.
constexpr std::size_t kMaxBatchChats = 100;
// Row limit set on each chat's filter in the batch; the same filter serves the stats and, when
// asked, the recent request list.
constexpr std::uint64_t kBatchRowLimit = 100;
// The error text every handler sends with 503 when the global logger is missing.
constexpr const char* kNoLogger = "LLM request logger not initialized";

using vq_core::llm::LLMLogFilter;
using vq_core::llm::LogTime;
using vq_core::llm::UsageAggregate;
using vq_infra::json::Json;
using vq_infra::json::RecordReader;

// Query of /usage. Every filter is optional, and limit is passed on as is, unset when absent.
struct UsageQueryParams {
  static constexpr std::string_view json_name = "UsageQueryParams";
  std::optional<std::string> chat_id;
  std::optional<std::string> session_id;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  bool include_details = false;
  std::optional<std::uint64_t> limit;
  static UsageQueryParams read_json(RecordReader& r) {
    UsageQueryParams q;
    q.chat_id = r.optional<std::string>("chat_id");
    q.session_id = r.optional<std::string>("session_id");
    q.start_time = r.optional<std::string>("start_time");
    q.end_time = r.optional<std::string>("end_time");
    q.include_details = r.field<bool>("include_details", false);
    q.limit = r.optional<std::uint64_t>("limit");
    return q;
  }
};

struct SummaryQueryParams {
  static constexpr std::string_view json_name = "SummaryQueryParams";
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> group_by;
  static SummaryQueryParams read_json(RecordReader& r) {
    SummaryQueryParams q;
    q.start_time = r.optional<std::string>("start_time");
    q.end_time = r.optional<std::string>("end_time");
    q.group_by = r.optional<std::string>("group_by");
    return q;
  }
};

// chat_ids is required. An empty list is accepted and yields an empty chat_stats with zero totals.
struct BatchUsageRequest {
  static constexpr std::string_view json_name = "BatchUsageRequest";
  std::vector<std::string> chat_ids;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  bool include_details = false;
  static BatchUsageRequest read_json(RecordReader& r) {
    BatchUsageRequest b;
    b.chat_ids = r.required<std::vector<std::string>>("chat_ids");
    b.start_time = r.optional<std::string>("start_time");
    b.end_time = r.optional<std::string>("end_time");
    b.include_details = r.field<bool>("include_details", false);
    return b;
  }
};

// Debug form for logging: "abc" becomes Some("abc") with the value JSON-quoted, and an absent
// value becomes None.
std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", vq_infra::json::to_string(Json(*value))) : "None";
}

// The asked period: an unreadable bound silently takes its default.
struct Period {
  LogTime start;
  LogTime end;
};
// now is taken once, so the default start lies exactly default_span before the default end. With
// no bounds and 7 days, the period runs from now minus 7 days to now; an unreadable start text is
// treated as absent.
Period period_of(const std::optional<std::string>& start, const std::optional<std::string>& end,
                 std::chrono::days default_span) {
  const LogTime now = vq_core::llm::log_time(std::chrono::system_clock::now());
  auto read = [](const std::optional<std::string>& text) {
    return text ? vq_core::llm::parse_log_time(*text) : std::nullopt;
  };
  return {read(start).value_or(now - default_span), read(end).value_or(now)};
}

Json time_or_null(const std::optional<LogTime>& time) {
  return time ? Json(vq_core::llm::log_time_text(*time)) : Json(nullptr);
}

// Clamps logger counts at zero from below: -3 becomes 0, and 42 stays 42.
std::uint64_t count(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// Answer form of one stats block. Counts are kept signed as the logger gives them and are clamped
// by count only when written.
struct UsageStats {
  std::optional<std::string> chat_id;
  std::optional<LogTime> start_time;
  std::optional<LogTime> end_time;
  std::int64_t total_requests = 0;
  std::int64_t total_tokens = 0, prompt_tokens = 0, completion_tokens = 0, cached_tokens = 0,
               cache_creation_tokens = 0;
  double total_cost = 0.0;
  double cache_cost_savings = 0.0;
  double average_response_time = 0.0;
  std::vector<std::string> models_used;
  std::int64_t error_count = 0;

  // The keys here are the wire names; average_response_time carries the logger's millisecond
  // figure.
  Json to_json() const {
    Json j = Json::object();
    j["chat_id"] = vq_infra::json::or_null(chat_id);
    j["start_time"] = time_or_null(start_time);
    j["end_time"] = time_or_null(end_time);
    j["total_requests"] = count(total_requests);
    j["total_tokens"] = count(total_tokens);
    j["prompt_tokens"] = count(prompt_tokens);
    j["completion_tokens"] = count(completion_tokens);
    j["cached_tokens"] = count(cached_tokens);
    j["cache_creation_tokens"] = count(cache_creation_tokens);
    j["total_cost"] = total_cost;
    j["cache_cost_savings"] = cache_cost_savings;
    j["average_response_time"] = average_response_time;
    j["models_used"] = models_used;
    j["error_count"] = count(error_count);
    return j;
  }
};

// Copies the aggregate and maps failed_requests to error_count; chat_id and the period stay empty
// for the caller to fill.
UsageStats stats_of(const UsageAggregate& a) {
  UsageStats s;
  s.total_requests = a.total_requests;
  s.total_tokens = a.total_tokens;
  s.prompt_tokens = a.prompt_tokens;
  s.completion_tokens = a.completion_tokens;
  s.cached_tokens = a.cached_tokens;
  s.cache_creation_tokens = a.cache_creation_tokens;
  s.total_cost = a.total_cost;
  s.cache_cost_savings = a.cache_cost_savings;
  s.average_response_time = a.avg_response_time_ms;
  s.models_used = a.models_used;
  s.error_count = a.failed_requests;
  return s;
}

// The answer form of the usage, session and batch endpoints.
http::Response logs_response(unsigned status, const std::optional<UsageStats>& stats,
                             const std::optional<Json>& requests, const std::optional<std::string>& error) {
  // success is the absence of an error, so an answer without an error has error null, and an error
  // answer has stats and requests null.
  Json j = Json::object();
  j["success"] = !error.has_value();
  j["stats"] = stats ? stats->to_json() : Json(nullptr);
  j["requests"] = requests ? *requests : Json(nullptr);
  j["error"] = vq_infra::json::or_null(error);
  return http::Response::json(status, vq_infra::json::to_string(j));
}

http::Response logs_error(unsigned status, std::string error) {
  return logs_response(status, std::nullopt, std::nullopt, std::move(error));
}

Json detail_json(const vq_core::llm::RequestDetail& d) {
  Json j = Json::object();
  j["request_id"] = d.request_id;
  j["timestamp"] = vq_core::llm::log_time_text(d.request_time);
  j["model_name"] = d.model_name;
  j["prompt_tokens"] = d.prompt_tokens;
  j["completion_tokens"] = d.completion_tokens;
  j["cached_tokens"] = d.cached_tokens;
  j["cache_creation_tokens"] = d.cache_creation_tokens;
  // The total is computed here as prompt plus completion in 64-bit arithmetic, not read from the
  // log; cached tokens are not added.
  j["total_tokens"] = static_cast<std::int64_t>(d.prompt_tokens) + d.completion_tokens;
  j["cost"] = vq_infra::json::or_null(d.cost);
  j["response_time_ms"] = vq_infra::json::or_null(d.response_time_ms);
  j["success"] = d.success;
  j["error"] = vq_infra::json::or_null(d.error_message);
  return j;
}

// Shorter per-request entry used in batch answers, without the token split, status or error.
Json recent_request_json(const vq_core::llm::RequestDetail& d) {
  Json j = Json::object();
  j["request_id"] = d.request_id;
  j["timestamp"] = vq_core::llm::log_time_text(d.request_time);
  j["model_name"] = d.model_name;
  j["total_tokens"] = static_cast<std::int64_t>(d.prompt_tokens) + d.completion_tokens;
  j["cost"] = vq_infra::json::or_null(d.cost);
  j["response_time_ms"] = vq_infra::json::or_null(d.response_time_ms);
  return j;
}

asio::awaitable<http::Response> get_usage(http::Request& req) {
  auto params = http::read_query<UsageQueryParams>(req);
  if (!params) co_return std::move(params.error());
  VQ_INFO(kTarget,
          "GET /api/llm-logs/usage: UsageQueryParams {{ chat_id: {}, session_id: {}, start_time: {}, end_time: {}, "
          "include_details: {}, limit: {} }}",
          optional_debug(params->chat_id), optional_debug(params->session_id), optional_debug(params->start_time),
          optional_debug(params->end_time), params->include_details,
          params->limit ? fmt::format("Some({})", *params->limit) : "None");
  auto logger = vq_core::llm::request_logger::global();
  if (!logger) co_return logs_error(503, kNoLogger);

  // The default window is the last 7 days.
  Period period = period_of(params->start_time, params->end_time, std::chrono::days(7));
  LLMLogFilter filter;
  filter.limit = params->limit;
  filter.chat_id = params->chat_id;
  filter.session_id = params->session_id;
  filter.start_time = period.start;
  filter.end_time = period.end;
  filter.include_details = params->include_details;
  // One filter drives both the aggregate and the detail rows, so both cover the same period, chat
  // and session.
  auto aggregate = co_await logger->get_usage_stats(filter);
  if (!aggregate) {
    VQ_ERROR(kTarget, "Failed to fetch usage stats: {}", aggregate.error().message);
    co_return logs_error(500, "Failed to fetch usage stats: " + aggregate.error().message);
  }
  UsageStats stats = stats_of(*aggregate);
  stats.chat_id = params->chat_id;
  stats.start_time = period.start;
  stats.end_time = period.end;

  std::optional<Json> requests;
  // A failed detail fetch is only logged; the answer stays 200 with requests null.
  if (params->include_details) {
    auto details = co_await logger->get_request_details(filter);
    if (details) {
      requests = Json::array();
      for (const auto& detail : *details) requests->push_back(detail_json(detail));
    } else {
      VQ_ERROR(kTarget, "Failed to fetch request details: {}", details.error().message);
    }
  }
  co_return logs_response(200, stats, requests, std::nullopt);
}

asio::awaitable<http::Response> get_summary(http::Request& req) {
  auto params = http::read_query<SummaryQueryParams>(req);
  if (!params) co_return std::move(params.error());
  VQ_INFO(kTarget, "GET /api/llm-logs/summary: group_by={}", optional_debug(params->group_by));
  auto logger = vq_core::llm::request_logger::global();
  if (!logger) {
    // Error answers here carry only success and error, not the stats and requests fields of
    // logs_response.
    Json j = {{"success", false}, {"error", kNoLogger}};
    co_return http::Response::json(503, vq_infra::json::to_string(j));
  }
  // The summary window defaults to the last 30 days and filters on time only.
  Period period = period_of(params->start_time, params->end_time, std::chrono::days(30));
  LLMLogFilter filter;
  filter.start_time = period.start;
  filter.end_time = period.end;
  auto aggregate = co_await logger->get_usage_stats(filter);
  if (!aggregate) {
    VQ_ERROR(kTarget, "Failed to fetch summary stats: {}", aggregate.error().message);
    Json j = {{"success", false}, {"error", "Failed to fetch summary: " + aggregate.error().message}};
    co_return http::Response::json(500, vq_infra::json::to_string(j));
  }
  Json summary = Json::object();
  summary["total_requests"] = count(aggregate->total_requests);
  summary["total_tokens"] = count(aggregate->total_tokens);
  summary["total_cost"] = aggregate->total_cost;
  summary["avg_response_time"] = aggregate->avg_response_time_ms;
  Json j = Json::object();
  j["success"] = true;
  j["start_time"] = vq_core::llm::log_time_text(period.start);
  j["end_time"] = vq_core::llm::log_time_text(period.end);
  // group_by is echoed back, or "chat_id" when absent, but it does not change the filter.
  j["group_by"] = params->group_by.value_or("chat_id");
  j["summary"] = std::move(summary);
  j["note"] = "Full GROUP BY support requires repository enhancements. Currently returns overall statistics.";
  co_return http::Response::json(200, vq_infra::json::to_string(j));
}

asio::awaitable<http::Response> get_session(http::Request& req) {
  std::string session_id(req.param("session_id"));
  VQ_INFO(kTarget, "GET /api/llm-logs/session/{}", session_id);
  auto logger = vq_core::llm::request_logger::global();
  if (!logger) co_return logs_error(503, kNoLogger);
  auto summary = co_await logger->get_session_summary(session_id);
  if (!summary) {
    VQ_ERROR(kTarget, "Failed to fetch session summary: {}", summary.error().message);
    co_return logs_error(500, "Failed to fetch session summary: " + summary.error().message);
  }
  // The logger answers with an optional row: an error becomes 500, and an empty result becomes 404
  // naming the session.
  if (!*summary) co_return logs_error(404, fmt::format("Session {} not found", session_id));
  const auto& row = **summary;
  // Session stats leave chat_id null and average_response_time and error_count at zero, since the
  // row fills only the fields set below.
  UsageStats stats;
  stats.start_time = row.first_request_time;
  stats.end_time = row.last_request_time;
  stats.total_requests = row.total_requests;
  stats.total_tokens = row.total_tokens;
  stats.prompt_tokens = row.prompt_tokens;
  stats.completion_tokens = row.completion_tokens;
  stats.cached_tokens = row.cached_tokens;
  stats.cache_creation_tokens = row.cache_creation_tokens;
  stats.total_cost = row.total_cost;
  stats.models_used = row.models_used;
  co_return logs_response(200, stats, std::nullopt, std::nullopt);
}

// Stands in for a chat whose stats query failed, so every requested chat_id still has an entry.
Json zero_chat_entry() {
  Json j = Json::object();
  j["requests"] = 0;
  j["prompt_tokens"] = 0;
  j["completion_tokens"] = 0;
  j["total_tokens"] = 0;
  j["cost"] = 0.0;
  j["avg_response_time"] = 0.0;
  j["models_used"] = Json::array();
  j["error_count"] = 0;
  return j;
}

asio::awaitable<http::Response> batch_usage(http::Request& req) {
  auto body = http::read_json_body<BatchUsageRequest>(req);
  if (!body) co_return std::move(body.error());
  VQ_INFO(kTarget, "POST /api/llm-logs/batch-usage: {} chat_ids", body->chat_ids.size());
  auto logger = vq_core::llm::request_logger::global();
  if (!logger) co_return logs_error(503, kNoLogger);
  // The logger check comes first, so with no logger an oversized batch is answered 503, not 400.
  if (body->chat_ids.size() > kMaxBatchChats) co_return logs_error(400, "Maximum 100 chat_ids allowed per request");

  Period period = period_of(body->start_time, body->end_time, std::chrono::days(7));
  std::uint64_t total_requests = 0, total_tokens = 0;
  double total_cost = 0.0;
  Json chat_stats = Json::object();
  // Chats are queried one after another. A repeated chat_id overwrites its entry, but its counts
  // are added to the totals again.
  for (const auto& chat_id : body->chat_ids) {
    LLMLogFilter filter;
    filter.limit = kBatchRowLimit;
    filter.chat_id = chat_id;
    filter.start_time = period.start;
    filter.end_time = period.end;
    auto aggregate = co_await logger->get_usage_stats(filter);
    if (!aggregate) {
      VQ_ERROR(kTarget, "Failed to fetch stats for chat_id {}: {}", chat_id, aggregate.error().message);
      // A failed chat adds nothing to the totals, and the overall answer stays success true.
      chat_stats[chat_id] = zero_chat_entry();
      continue;
    }
    total_requests += count(aggregate->total_requests);
    total_tokens += count(aggregate->total_tokens);
    total_cost += aggregate->total_cost;
    Json entry = Json::object();
    entry["requests"] = count(aggregate->total_requests);
    entry["prompt_tokens"] = count(aggregate->prompt_tokens);
    entry["completion_tokens"] = count(aggregate->completion_tokens);
    entry["total_tokens"] = count(aggregate->total_tokens);
    entry["cost"] = aggregate->total_cost;
    entry["avg_response_time"] = aggregate->avg_response_time_ms;
    entry["models_used"] = aggregate->models_used;
    entry["error_count"] = count(aggregate->failed_requests);
    // recent_requests is added only when details are asked for and the fetch succeeds; otherwise
    // the key is absent from the entry.
    if (body->include_details) {
      auto details = co_await logger->get_request_details(filter);
      if (details) {
        Json recent = Json::array();
        for (const auto& detail : *details) recent.push_back(recent_request_json(detail));
        entry["recent_requests"] = std::move(recent);
      } else {
        VQ_ERROR(kTarget, "Failed to fetch request details for chat_id {}: {}", chat_id, details.error().message);
      }
    }
    chat_stats[chat_id] = std::move(entry);
  }
  Json j = Json::object();
  j["success"] = true;
  j["start_time"] = vq_core::llm::log_time_text(period.start);
  j["end_time"] = vq_core::llm::log_time_text(period.end);
  j["total_requests"] = total_requests;
  j["total_tokens"] = total_tokens;
  j["total_cost"] = total_cost;
  j["chat_stats"] = std::move(chat_stats);
  co_return http::Response::json(200, vq_infra::json::to_string(j));
}

}  // namespace

// These routes carry their full "/api/llm-logs" paths; session_id is the path parameter that
// get_session reads.
http::Router routes() {
  http::Router router;
  router.get("/api/llm-logs/usage", get_usage);
  router.get("/api/llm-logs/summary", get_summary);
  router.get("/api/llm-logs/session/:session_id", get_session);
  router.post("/api/llm-logs/batch-usage", batch_usage);
  return router;
}

}  // namespace vq_server::api::llm_logs
