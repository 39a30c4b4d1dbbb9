// The request logger between the router and the SQLite log: which calls
// leave rows, what the rows hold, and how start-up installs the logger.
#include "core/llm/request_logger/request_logger.h"

#include "core/llm/request_logger/sqlite_repository.h"

#include "core/llm/providers/router/router_provider.h"
#include "core/utils/request_id.h"
#include "infra/log/capture.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <set>

namespace vq_core::llm {
namespace {

using vq_test::GatewayReply;
using vq_test::run_async;
using Config = vq_core::config::domains::llm_request_logging::LlmRequestLoggingConfig;

// Two models share the litellm_proxy provider: gpt-4o calls the gateway model gw-a and backup
// calls gw-b. The failure test below sees a 500 from gw-a followed by a call to gw-b.
constexpr const char* kModels = R"(
providers:
  litellm_proxy:
    model_list:
      - model_name: gpt-4o
        litellm_params: {model: litellm_proxy/gw-a}
      - model_name: backup
        litellm_params: {model: litellm_proxy/gw-b}
        fallback_models: []
)";

const std::vector<ChatMessage> kHello = {{.role = "user", .content = MessageContent{"hi"}}};

// On destruction InstalledLogger empties the global logger slot, so no test leaves a logger
// installed for the next.
struct InstalledLogger {
  ~InstalledLogger() { set_request_log(nullptr); }
};

class RequestLoggerCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // LLM_LOGGING_ENABLED is unset, which RecordingSwitchAndRequestIds shows counts as on.
    env_.set("LITELLM_PROXY_API_BASE", gateway_.base_url()).set("LITELLM_PROXY_API_KEY", "sk").unset("LLM_LOGGING_ENABLED");
    estimator_.load_built_in_prices();
    Config config;
    config.sqlite_database_path = (dir_.path() / "logs.db").string();
    // init installs the global logger on a SQLite file in the temporary directory. The assertion
    // that follows stops the test if the slot stayed empty.
    run_async(request_logger::init(config, estimator_));
    ASSERT_TRUE(request_logger::global());
    auto llm_config = config::LLMConfig::from_yaml(kModels);
    router_ = *run_async(providers::router::RouterProvider::from_llm_config({}, *llm_config));
  }
  // Every request carries chat "chat-9". Only the session varies, and with no session no totals
  // are written.
  ChatRequest request(std::optional<std::string> session) const {
    ChatRequest r;
    r.messages = kHello;
    r.chat_id = "chat-9";
    r.session_id = std::move(session);
    return r;
  }
  // Rows are written in the background: a reader waits for them first.
  static void flush() { run_async(request_logger::global()->flush()); }
  // count flushes the background writer first, then reads through a separate SQLite connection.
  int count(const char* sql) const {
    flush();
    SQLite::Database db((dir_.path() / "logs.db").string());
    return db.execAndGet(sql).getInt();
  }

  vq_test::ScopedEnv env_;
  vq_test::TempDir dir_;
  vq_test::ScriptedGateway gateway_;
  CostEstimator estimator_;
  // Declared after estimator_, uninstall_ is destroyed first, so the global logger given
  // estimator_ is removed while the estimator still exists.
  InstalledLogger uninstall_;
  std::shared_ptr<providers::router::RouterProvider> router_;
};

TEST_F(RequestLoggerCalls, WholeAnswersAreLoggedWithCostAndSessionTotalsStreamsAreNot) {
  gateway_.reply_for_model("gw-a", GatewayReply::json(200, R"({"model":"gpt-4o","choices":[{"message":{"content":"hello"}}],)"
                                                         R"("usage":{"prompt_tokens":1000,"completion_tokens":200,"total_tokens":1200,)"
                                                         R"("cache_read_input_tokens":300}})"));
  // Two whole-answer calls are made, the first in session S and the second with none.
  ASSERT_TRUE(run_async(router_->chat(request("S"), "gpt-4o")));
  ASSERT_TRUE(run_async(router_->chat(request(std::nullopt), "gpt-4o")));

  flush();
  SQLite::Database db((dir_.path() / "logs.db").string());
  SQLite::Statement row(db, "SELECT r.prompt_tokens, r.completion_tokens, r.cached_tokens, r.total_tokens, r.cost, "
                            "r.success, r.response_text, req.chat_id, req.provider, req.model_name "
                            "FROM llm_responses r JOIN llm_requests req USING (request_id) ORDER BY r.id LIMIT 1");
  // ORDER BY r.id LIMIT 1 picks the response of the first call.
  ASSERT_TRUE(row.executeStep());
  // The cache reads were added to the prompt by the provider, but the log
  // counts no cached tokens and prices every prompt token as uncached.
  EXPECT_EQ(row.getColumn(0).getInt(), 1300);
  EXPECT_EQ(row.getColumn(1).getInt(), 200);
  EXPECT_EQ(row.getColumn(2).getInt(), 0);
  EXPECT_EQ(row.getColumn(3).getInt(), 1500);
  // With nothing counted as cached, cost is 1300 × 2.5e-6 + 200 × 10e-6 = 0.00525.
  EXPECT_NEAR(row.getColumn(4).getDouble(), 1300 * 2.5e-6 + 200 * 10e-6, 1e-12);
  EXPECT_EQ(row.getColumn(5).getInt(), 1);
  EXPECT_EQ(row.getColumn(6).getString(), "hello");
  EXPECT_EQ(row.getColumn(7).getString(), "chat-9");
  EXPECT_EQ(row.getColumn(8).getString(), "litellm_proxy");
  EXPECT_EQ(row.getColumn(9).getString(), "gpt-4o");
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_session_summaries"), 1) << "the call without a session has no totals";
  // Session S holds the first call's 1500 tokens; the session-less call added no row.
  EXPECT_EQ(count("SELECT total_tokens FROM llm_session_summaries WHERE session_id = 'S'"), 1500);

  // The streamed call returns content and usage chunks and is drained to its end. Even so, the
  // request count stays at the two whole answers.
  gateway_.reply_for_model("gw-a", GatewayReply::sse({vq_test::content_delta("x"), vq_test::usage_chunk(5, 1)}));
  auto streamed = run_async([&]() -> boost::asio::awaitable<bool> {
    auto stream = co_await router_->chat_stream(request("S"), "gpt-4o");
    if (!stream) co_return false;
    while (co_await stream->next()) {
    }
    co_return true;
  }());
  ASSERT_TRUE(streamed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_requests"), 2) << "streaming calls leave no rows";
}

TEST_F(RequestLoggerCalls, AFailedAttemptIsLoggedWithoutCostOrTotals) {
  gateway_.reply_for_model("gw-a", GatewayReply::json(500, "down"));
  gateway_.reply_for_model("gw-b", GatewayReply::json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
  // gw-a fails with 500 and the call then succeeds on gw-b, so one call leaves two request rows.
  ASSERT_TRUE(run_async(router_->chat(request("S"), "gpt-4o")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_requests"), 2);
  // The failed attempt has no cost and zero tokens. It stores the provider's error text and still
  // records a latency.
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_responses WHERE success = 0 AND cost IS NULL AND total_tokens = 0 "
                  "AND error_message LIKE 'LiteLLM Proxy API error (500%' AND response_time_ms >= 0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_responses WHERE success = 1 AND cost IS NULL"), 1) << "no usage, no cost";
  // Neither attempt adds session totals: one failed, and the other reported no usage.
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_session_summaries"), 0);
}

LLMRequestRecord request_row(std::string id) {
  LLMRequestRecord r;
  r.request_id = std::move(id);
  r.model_name = "m";
  r.provider = "p";
  r.messages = kHello;
  // The time is the moment of the call; no chat or session is set on the request.
  r.request_time = std::chrono::system_clock::now();
  return r;
}

// Session totals follow the session on the response record. Each response reports 3 + 2 = 5
// tokens.
LLMResponseRecord response_row(std::string id, std::optional<std::string> session) {
  LLMResponseRecord r;
  r.request_id = std::move(id);
  r.success = true;
  r.session_id = std::move(session);
  r.response.model = "m";
  r.response.usage = TokenUsage{.prompt_tokens = 3, .completion_tokens = 2, .total_tokens = 5};
  return r;
}

// Calls hand their rows to the log's writer: a read through the logger sees
// every row logged before it, a row that cannot be written loses none of the
// others, and what is still queued when the logger goes is written.
TEST(RequestLogger, BackgroundWritesAreSeenByReadsAndSurviveTheLogger) {
  vq_test::ScopedEnv env;
  env.unset("LLM_LOGGING_ENABLED");
  vq_test::TempDir dir;
  CostEstimator estimator;
  const auto path = (dir.path() / "logs.db").string();
  {
    auto repository = *run_async(SqliteLLMLogRepository::open(path));
    LLMRequestLogger logger(repository, estimator);
    // 300 request/response pairs are handed to the background writer, and each call returns before
    // its row is written.
    for (int i = 0; i < 300; ++i) {
      run_async(logger.log_request(request_row("r" + std::to_string(i))));
      run_async(logger.log_response(response_row("r" + std::to_string(i), "S")));
    }
    // The duplicate r7 and the orphan outcome fail inside the writer. The "after" row queued
    // behind them must still land.
    run_async(logger.log_request(request_row("r7")));                // a duplicate id
    run_async(logger.log_response(response_row("nobody", "S")));    // an orphan outcome: no totals either
    run_async(logger.log_request(request_row("after")));
    auto stats = run_async(logger.get_usage_stats({}));
    ASSERT_TRUE(stats);
    // The stats read sees all 300 answered requests without an explicit flush. The summary counts
    // 300 × 5 = 1500 tokens, and the orphan added nothing.
    EXPECT_EQ(stats->total_requests, 300);
    auto summary = run_async(logger.get_session_summary("S"));
    ASSERT_TRUE(summary && *summary);
    EXPECT_EQ((*summary)->total_requests, 300);
    EXPECT_EQ((*summary)->total_tokens, 1500);
    // These 50 requests are still queued when the logger leaves scope, yet the file ends up with
    // them: 300 + "after" + 50, and no second r7.
    for (int i = 0; i < 50; ++i) run_async(logger.log_request(request_row("late" + std::to_string(i))));
  }
  SQLite::Database db(path);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM llm_requests").getInt(), 300 + 1 + 50);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM llm_requests WHERE request_id = 'after'").getInt(), 1);
}

TEST(RequestLogger, RecordingSwitchAndRequestIds) {
  // Only an unset value, "1" and "true" turn recording on; the match is case-sensitive, so "TRUE"
  // is off.
  const std::pair<const char*, bool> switches[] = {{nullptr, true}, {"1", true},  {"true", true},
                                                   {"TRUE", false}, {"yes", false}, {"", false}};
  for (const auto& [value, on] : switches) EXPECT_EQ(request_logger::recording_enabled(value), on) << (value ? value : "unset");

  std::set<std::string> ids;
  // A thousand ids drawn back to back must all differ.
  for (int i = 0; i < 1000; ++i) ids.insert(utils::generate_request_id());
  EXPECT_EQ(ids.size(), 1000u) << "ids from one thread within one clock reading stay apart";
}

TEST(RequestLogger, InitChoosesTheRepositoryOrLeavesTheSlotEmpty) {
  InstalledLogger uninstall;
  CostEstimator estimator;
  vq_test::TempDir dir;
  vq_infra::log::LogCapture capture;
  struct Case {
    bool enabled;
    const char* backend;
    bool installed;
    const char* warning;
  };
  // With enabled false, a logger is still installed yet never.db is not created. The "mysql" and
  // mixed-case "SQLite" backends leave the slot empty and log the given warnings.
  const Case cases[] = {
      {false, "sqlite", true, nullptr},
      {true, "mysql", false,
       "Failed to initialize LLM request logger: MySQL backend not yet implemented. Please use 'sqlite' backend instead."},
      {true, "SQLite", false,
       "Failed to initialize LLM request logger: Unknown backend: 'SQLite'. Supported: sqlite (mysql coming soon)"},
  };
  for (const auto& c : cases) {
    // The slot is emptied before each case, so a logger from the previous case cannot satisfy the
    // check.
    set_request_log(nullptr);
    Config config;
    config.enabled = c.enabled;
    config.backend = c.backend;
    config.sqlite_database_path = (dir.path() / "never.db").string();
    run_async(request_logger::init(config, estimator));
    EXPECT_EQ(request_logger::global() != nullptr, c.installed) << c.backend;
    if (c.warning) {
      auto warnings = capture.messages(vq_infra::log::Level::Warn);
      EXPECT_NE(std::ranges::find(warnings, c.warning), warnings.end()) << c.warning;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "never.db"));
  // The no-op repository answers empty reads and a fresh id of its own.
  NoopLLMLogRepository noop;
  // log_request on the no-op repository writes nothing but answers a 36-character id.
  EXPECT_EQ(run_async(noop.log_request({}))->size(), 36u);
  EXPECT_EQ(run_async(noop.get_usage_stats({}))->total_requests, 0);
  EXPECT_FALSE(*run_async(noop.get_session_summary("s")));
}

}  // namespace
}  // namespace vq_core::llm
