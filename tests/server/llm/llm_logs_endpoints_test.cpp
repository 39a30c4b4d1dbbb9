// The usage endpoints over a seeded request log, without a logger, and on
// the no-op log.
#include "server/api/llm_logs.h"

#include "core/llm/request_logger/request_logger.h"
#include "core/llm/request_logger/sqlite_repository.h"
#include "support/route_call.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace vq_server::api::llm_logs {
namespace {

using namespace vq_core::llm;
using vq_test::call_route;
using vq_test::run_async;

// Installs a process-wide request logger for the test's lifetime and clears it on destruction, so
// one test's logger does not reach the next; a null repository installs no logger at all.
struct Slot {
  explicit Slot(std::shared_ptr<LLMLogRepository> repo) {
    set_request_log(repo ? std::make_shared<LLMRequestLogger>(repo, estimator) : nullptr);
  }
  ~Slot() { set_request_log(nullptr); }
  // Members are built before the constructor body runs, so the estimator exists when it is handed
  // to the logger.
  CostEstimator estimator;
};

// GET with an empty body and no headers.
vq_test::RouteReply get(const http::Router& r, std::string target) {
  return call_route(r, {.method = "GET", .target = std::move(target), .body = {}, .headers = {}});
}
// POST to the batch endpoint with no headers.
vq_test::RouteReply batch(const http::Router& r, std::string body) {
  return call_route(r, {.method = "POST", .target = "/api/llm-logs/batch-usage", .body = std::move(body)});
}

// Two chats of today (one failed call) and one of last year, and a session.
std::shared_ptr<SqliteLLMLogRepository> seeded(const vq_test::TempDir& dir) {
  // Dereferences the open result without checking it, so a failed open ends the test here.
  auto repo = *run_async(SqliteLLMLogRepository::open((dir.path() / "log.db").string()));
  auto now = std::chrono::system_clock::now();
  struct Row {
    const char* id;
    const char* chat;
    std::chrono::system_clock::time_point when;
    std::uint32_t prompt, completion;
    bool success;
  };
  // Today's rows give 3 requests and 110 + 50 + 10 = 170 tokens, with one failure and 2 × 0.25 =
  // 0.5 cost; the 400-day-old row falls outside the default range asserted below.
  const Row rows[] = {{"r1", "c1", now - std::chrono::minutes(3), 100, 10, true},
                      {"r2", "c1", now - std::chrono::minutes(2), 50, 0, false},
                      {"r3", "c2", now - std::chrono::minutes(1), 7, 3, true},
                      {"old", "c1", now - std::chrono::days(400), 1000, 1000, true}};
  for (const auto& row : rows) {
    LLMRequestRecord request;
    request.request_id = row.id;
    request.chat_id = row.chat;
    request.model_name = "m";
    request.provider = "p";
    request.request_time = row.when;
    EXPECT_TRUE(run_async(repo->log_request(request)));
    LLMResponseLog response;
    response.request_id = row.id;
    // Only the first two counts are set; the other two stay zero.
    response.token_counts = {row.prompt, row.completion, 0, 0};
    response.success = row.success;
    // Failed calls carry no cost, which is why r2's cost reads as null in the details.
    if (row.success) response.cost = 0.25;
    // Every row takes 40 ms, so the average asserted below is exactly 40.0.
    response.response_time_ms = 40;
    response.response_time = log_time(row.when);
    EXPECT_TRUE(run_async(repo->log_response(response)));
  }
  // 100 + 10 = 110 tokens, the session total asserted below.
  EXPECT_TRUE(run_async(repo->update_session_summary("sess", {100, 10, 0, 0}, 0.25, "m")));
  return repo;
}

TEST(LlmLogsEndpoints, UsageSummaryAndSessionOnASeededLog) {
  vq_test::TempDir dir;
  Slot slot(seeded(dir));
  auto router = routes();

  auto usage = get(router, "/api/llm-logs/usage");
  ASSERT_EQ(usage.status, 200u) << usage.body;
  auto j = usage.json();
  EXPECT_EQ(j["success"], true);
  // Without include_details the requests field is null rather than an empty array.
  EXPECT_TRUE(j["requests"].is_null());
  EXPECT_TRUE(j["error"].is_null());
  const auto& stats = j["stats"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : stats.items()) keys.push_back(key);
  // Collecting the keys into a vector makes the check depend on the order of the stats object, not
  // only on its contents.
  EXPECT_EQ(keys, (std::vector<std::string>{"chat_id", "start_time", "end_time", "total_requests", "total_tokens",
                                            "prompt_tokens", "completion_tokens", "cached_tokens",
                                            "cache_creation_tokens", "total_cost", "cache_cost_savings",
                                            "average_response_time", "models_used", "error_count"}));
  EXPECT_EQ(stats["total_requests"], 3);
  EXPECT_EQ(stats["total_tokens"], 170);
  EXPECT_EQ(stats["error_count"], 1);
  EXPECT_EQ(stats["total_cost"], 0.5);
  EXPECT_EQ(stats["average_response_time"], 40.0);
  EXPECT_TRUE(stats["end_time"].get<std::string>().ends_with("+00:00"));

  // c1 has r1 and r2 today (old is outside the range); r2, two minutes old, is newer than r1, and
  // r1 totals 100 + 10 = 110 tokens.
  auto details = get(router, "/api/llm-logs/usage?chat_id=c1&include_details=true&limit=5").json();
  EXPECT_EQ(details["stats"]["chat_id"], "c1");
  EXPECT_EQ(details["stats"]["total_requests"], 2);
  ASSERT_EQ(details["requests"].size(), 2u);
  EXPECT_EQ(details["requests"][0]["request_id"], "r2") << "newest first";
  EXPECT_TRUE(details["requests"][0]["cost"].is_null());
  EXPECT_EQ(details["requests"][1]["total_tokens"], 110);

  auto dated = get(router, "/api/llm-logs/usage?start_time=2000-01-01&end_time=2000-01-02").json();
  // Date-only bounds come back as midnight with a zero offset.
  EXPECT_EQ(dated["stats"]["start_time"], "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(dated["stats"]["end_time"], "2000-01-02T00:00:00+00:00");
  EXPECT_EQ(dated["stats"]["total_requests"], 0);
  // A start_time that is not a date is not refused; the count stays at the default range's 3.
  EXPECT_EQ(get(router, "/api/llm-logs/usage?start_time=yesterday").json()["stats"]["total_requests"], 3);

  auto summary = get(router, "/api/llm-logs/summary?group_by=model").json();
  EXPECT_EQ(summary["group_by"], "model");
  // Only the three recent rows fall in the summary's range.
  EXPECT_EQ(summary["summary"]["total_requests"], 3) << "last 30 days";
  EXPECT_EQ(summary["note"], "Full GROUP BY support requires repository enhancements. Currently returns overall statistics.");
  // Without group_by the summary reports chat_id.
  EXPECT_EQ(get(router, "/api/llm-logs/summary").json()["group_by"], "chat_id");

  auto session = get(router, "/api/llm-logs/session/sess");
  ASSERT_EQ(session.status, 200u);
  EXPECT_EQ(session.json()["stats"]["total_tokens"], 110);
  EXPECT_EQ(session.json()["stats"]["models_used"], vq_infra::json::Json::array({"m"}));
  auto missing = get(router, "/api/llm-logs/session/nope");
  // An unknown session gives 404 with its id in the message.
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.json()["error"], "Session nope not found");

  // A non-boolean flag, a negative limit and a repeated key each fail query parsing with the same
  // message prefix.
  const std::pair<const char*, const char*> bad_queries[] = {
      {"/api/llm-logs/usage?include_details=yes", "Failed to deserialize query string: "},
      {"/api/llm-logs/usage?limit=-1", "Failed to deserialize query string: "},
      {"/api/llm-logs/usage?chat_id=a&chat_id=b", "Failed to deserialize query string: "},
  };
  for (const auto& [target, prefix] : bad_queries) {
    auto reply = get(router, target);
    EXPECT_EQ(reply.status, 400u) << target;
    EXPECT_TRUE(reply.body.starts_with(prefix)) << reply.body;
  }
}

TEST(LlmLogsEndpoints, BatchUsage) {
  vq_test::TempDir dir;
  Slot slot(seeded(dir));
  auto router = routes();

  // c2 is asked twice: c2 twice is 2 requests and 20 tokens, c1 today is 2 requests and 160
  // tokens, so the totals are 4 and 180, and the unknown chat adds nothing.
  auto reply = batch(router, R"({"chat_ids": ["c2", "c1", "c2", "none"], "include_details": true})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto j = reply.json();
  EXPECT_EQ(j["total_requests"], 4) << "a repeated chat counts twice";
  EXPECT_EQ(j["total_tokens"], 180);
  std::vector<std::string> order;
  for (const auto& [key, value] : j["chat_stats"].items()) order.push_back(key);
  // Stats keep first-seen order with each chat once, unknown chats included.
  EXPECT_EQ(order, (std::vector<std::string>{"c2", "c1", "none"}));
  EXPECT_EQ(j["chat_stats"]["c1"]["requests"], 2);
  EXPECT_EQ(j["chat_stats"]["c1"]["recent_requests"].size(), 2u);
  EXPECT_EQ(j["chat_stats"]["none"]["recent_requests"], vq_infra::json::Json::array());

  std::string hundred = R"({"chat_ids": [)";
  // Builds ids c0 to c99, exactly 100; the next request adds one more.
  for (int i = 0; i < 100; ++i) hundred += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
  EXPECT_EQ(batch(router, hundred + "]}").status, 200u);
  auto too_many = batch(router, hundred + ",\"x\"]}");
  EXPECT_EQ(too_many.status, 400u);
  EXPECT_EQ(too_many.json()["error"], "Maximum 100 chat_ids allowed per request");
  EXPECT_EQ(batch(router, R"({"chat_ids": []})").json()["chat_stats"], vq_infra::json::Json::object());
  // A parseable body the handler refuses gives 422, while truncated JSON gives 400.
  EXPECT_EQ(batch(router, R"({"start_time": null})").status, 422u);
  EXPECT_EQ(batch(router, R"({"chat_ids": )").status, 400u);
  // Without a method or a Content-Type header the endpoint answers 415.
  EXPECT_EQ(call_route(router, {.target = "/api/llm-logs/batch-usage", .body = "{}", .headers = {}}).status, 415u);
}

TEST(LlmLogsEndpoints, WithoutALoggerAndOnTheNoopLog) {
  auto router = routes();
  {
    Slot none(nullptr);
    for (const char* target : {"/api/llm-logs/usage", "/api/llm-logs/session/x", "/api/llm-logs/summary"}) {
      auto reply = get(router, target);
      EXPECT_EQ(reply.status, 503u) << target;
      EXPECT_EQ(reply.json()["error"], "LLM request logger not initialized");
    }
    // The exact body shows the failure shape: success false and the error, with no stats.
    EXPECT_EQ(get(router, "/api/llm-logs/summary").body, R"({"success":false,"error":"LLM request logger not initialized"})");
    std::string many = R"({"chat_ids": [)";
    // 101 ids, over the limit, still get 503, so the missing logger is reported before the id
    // count.
    for (int i = 0; i < 101; ++i) many += (i ? ",\"c\"" : "\"c\"");
    EXPECT_EQ(batch(router, many + "]}").status, 503u) << "the logger check comes first";
  }
  // The no-op repository stores nothing: counts are zero, details are empty and every session is
  // missing.
  Slot noop(std::make_shared<NoopLLMLogRepository>());
  auto usage = get(router, "/api/llm-logs/usage?include_details=true").json();
  EXPECT_EQ(usage["stats"]["total_requests"], 0);
  EXPECT_EQ(usage["requests"], vq_infra::json::Json::array());
  EXPECT_EQ(get(router, "/api/llm-logs/session/x").status, 404u);
  EXPECT_EQ(batch(router, R"({"chat_ids": ["a"]})").json()["chat_stats"]["a"]["requests"], 0);
}

}  // namespace
}  // namespace vq_server::api::llm_logs
