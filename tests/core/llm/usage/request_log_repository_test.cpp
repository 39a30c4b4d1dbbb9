// The SQLite request log on real files: schema, writes, the four reads and
// the session totals, including parallel first calls of one session.
#include "core/llm/request_logger/sqlite_repository.h"

#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace vq_core::llm {
namespace {

using vq_test::run_async;
using namespace std::chrono_literals;

// at turns text into a LogTime. Callers here pass only forms that RequestLogTimes shows
// parse_log_time accepts.
LogTime at(std::string_view text) { return *parse_log_time(text); }

// request_row fixes the session to "s-1", the provider, and a single user message "hi"; only id,
// chat, model and time vary.
LLMRequestRecord request_row(std::string id, std::string chat, std::string model, std::string_view time) {
  LLMRequestRecord r;
  r.request_id = std::move(id);
  r.chat_id = std::move(chat);
  r.session_id = "s-1";
  r.model_name = std::move(model);
  r.provider = "litellm_proxy";
  r.messages = {{.role = "user", .content = MessageContent{"hi"}}};
  r.request_time = at(time);
  return r;
}

// response_row gives a cost of 0.5 to a success only. A failure gets no cost and the error "boom",
// and both kinds get zero cached and creation counts.
LLMResponseLog response_row(std::string id, std::uint32_t prompt, std::uint32_t completion, bool success,
                            std::optional<std::uint64_t> ms) {
  LLMResponseLog r;
  r.request_id = std::move(id);
  r.token_counts = {prompt, completion, 0, 0};
  r.cost = success ? std::optional<double>(0.5) : std::nullopt;
  r.response_time_ms = ms;
  r.success = success;
  if (!success) r.error_message = "boom";
  r.response_time = at("2026-04-17T08:00:00+00:00");
  return r;
}

// Each test gets a fresh HOME in a temporary directory. The "~" path is opened against it, and the
// nested directories do not exist beforehand.
class RequestLogRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    auto opened = run_async(SqliteLLMLogRepository::open("~/nested/deeper/llm_logs.db"));
    ASSERT_TRUE(opened) << opened.error().with_causes();
    repo_ = *opened;
  }
  // db_path spells out where the "~" path lands, so tests can open the file with SQLite directly.
  std::filesystem::path db_path() const { return home_.path() / "nested/deeper/llm_logs.db"; }

  vq_test::ScopedEnv env_;
  vq_test::TempDir home_;
  std::shared_ptr<SqliteLLMLogRepository> repo_;
};

TEST_F(RequestLogRepository, OpensUnderHomeWithTheWholeSchemaAndKeepsRowsOnReopen) {
  SQLite::Database db(db_path().string());
  // The schema holds three llm_ tables and nine idx_ indexes, and the database runs in WAL journal
  // mode.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name LIKE 'llm_%'").getInt(), 3);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'").getInt(), 9);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");

  ASSERT_TRUE(run_async(repo_->log_request(request_row("r1", "c1", "m", "2026-04-17T08:15:02.123456+00:00"))));
  // Backslash separators after "~" must reach the same file, since the row written through the
  // first handle is read back.
  auto again = run_async(SqliteLLMLogRepository::open(R"(~\nested\deeper\llm_logs.db)"));
  ASSERT_TRUE(again);
  auto details = run_async((*again)->get_request_details({}));
  ASSERT_TRUE(details);
  ASSERT_EQ(details->size(), 1u);
  // Microseconds survive the round trip through storage.
  EXPECT_EQ(log_time_text((*details)[0].request_time), "2026-04-17T08:15:02.123456+00:00");
  EXPECT_EQ((*details)[0].messages, request_row("x", "", "", "2026-01-01").messages);
  // With no response row logged, the detail reports no success.
  EXPECT_FALSE((*details)[0].success) << "a request without an outcome is not a success";
}

// A second insert of request_id "r1" is refused, and so is a response whose request_id has no
// request row. Each failure carries a fixed message.
TEST_F(RequestLogRepository, ConstraintsRefuseDuplicatesAndOrphans) {
  ASSERT_TRUE(run_async(repo_->log_request(request_row("r1", "c1", "m", "2026-04-17"))));
  auto duplicate = run_async(repo_->log_request(request_row("r1", "c1", "m", "2026-04-17")));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message, "Failed to insert request log");
  auto orphan = run_async(repo_->log_response(response_row("nobody", 1, 1, true, 5)));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "Failed to insert response log");
}

TEST_F(RequestLogRepository, UsageAndDetailsFollowTheFilter) {
  // An empty log yields zero counts, an average latency of 0.0 and no start time, rather than an
  // error.
  auto empty = run_async(repo_->get_usage_stats({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total_requests, 0);
  EXPECT_EQ(empty->avg_response_time_ms, 0.0);
  EXPECT_FALSE(empty->start_time);

  struct Row {
    const char* id;
    const char* chat;
    const char* model;
    const char* time;
    std::uint32_t prompt, completion;
    bool success;
    std::optional<std::uint64_t> ms;
  };
  const Row rows[] = {{"a", "c1", "m1", "2026-04-01T10:00:00+00:00", 100, 20, true, 100},
                      {"b", "c1", "m2", "2026-04-02T10:00:00+00:00", 50, 5, false, std::nullopt},
                      {"c", "c2", "m1", "2026-04-03T10:00:00+00:00", 10, 1, true, 300}};
  for (const auto& row : rows) {
    ASSERT_TRUE(run_async(repo_->log_request(request_row(row.id, row.chat, row.model, row.time))));
    ASSERT_TRUE(run_async(repo_->log_response(response_row(row.id, row.prompt, row.completion, row.success, row.ms))));
  }
  ASSERT_TRUE(run_async(repo_->log_request(request_row("unanswered", "c1", "m1", "2026-04-04T00:00:00+00:00"))));

  // The unanswered request is not counted, so the total is 3. Tokens are 120 + 55 + 11 = 186. Cost
  // is 0.5 + 0.5 because the failure has none. The mean latency is (100 + 300) / 2 = 200, since b
  // has none.
  auto all = run_async(repo_->get_usage_stats({}));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total_requests, 3);
  EXPECT_EQ(all->successful_requests, 2);
  EXPECT_EQ(all->failed_requests, 1);
  EXPECT_EQ(all->total_tokens, 186);
  EXPECT_DOUBLE_EQ(all->total_cost, 1.0);
  EXPECT_DOUBLE_EQ(all->avg_response_time_ms, 200.0) << "NULL latencies stay out of the mean";
  EXPECT_EQ(log_time_text(*all->start_time), "2026-04-01T10:00:00+00:00");

  LLMLogFilter chat;
  chat.chat_id = "c1";
  chat.start_time = at("2026-04-01");
  // Only row a, on 1 April at 10:00, falls inside the range; b in chat c1 lies past the midnight
  // end.
  chat.end_time = at("2026-04-02");  // midnight: the request of 2 April is out
  auto one = run_async(repo_->get_usage_stats(chat));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->total_requests, 1);

  LLMLogFilter model_only;
  model_only.model_name = "m2";
  model_only.human_user_id = "nobody";
  // Usage stats apply the human_user_id filter, so no row matches "nobody" even though m2 has row
  // b.
  EXPECT_EQ(run_async(repo_->get_usage_stats(model_only))->total_requests, 0);
  auto details = run_async(repo_->get_request_details(model_only));  // those two are not applied here
  ASSERT_TRUE(details);
  // All four requests come back newest first: unanswered (4 April), then c, b and a. Index 2 is
  // the failed b, and index 3 is a.
  ASSERT_EQ(details->size(), 4u);
  EXPECT_EQ((*details)[0].request_id, "unanswered");
  EXPECT_EQ((*details)[3].request_id, "a");
  EXPECT_EQ((*details)[3].cost, 0.5);
  EXPECT_EQ((*details)[2].error_message, "boom");
  EXPECT_FALSE((*details)[2].cost);

  LLMLogFilter limited;
  limited.limit = 2;
  // limit caps the number of detail rows returned.
  EXPECT_EQ(run_async(repo_->get_request_details(limited))->size(), 2u);

  SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
  // Corrupting one stored message list makes the whole details read fail, not just skip that row.
  db.exec("UPDATE llm_requests SET messages = 'not json' WHERE request_id = 'c'");
  auto broken = run_async(repo_->get_request_details({}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Failed to deserialize messages");
}

TEST_F(RequestLogRepository, SessionTotalsAreUpsertedAlsoFromParallelFirstCalls) {
  // A session with no totals reads as success holding an empty optional.
  EXPECT_FALSE(*run_async(repo_->get_session_summary("s-1")));
  // The second update's tokens count as 10 + 2 toward total_tokens (120 + 12 = 132) and 3 toward
  // cached_tokens; its fourth count is not added to either.
  ASSERT_TRUE(run_async(repo_->update_session_summary("s-1", {100, 20, 0, 0}, 0.25, "model-a")));
  ASSERT_TRUE(run_async(repo_->update_session_summary("s-1", {10, 2, 3, 4}, 0.5, "model-b")));
  auto summary = run_async(repo_->get_session_summary("s-1"));
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ((*summary)->total_requests, 2);
  EXPECT_EQ((*summary)->total_tokens, 132);
  EXPECT_EQ((*summary)->cached_tokens, 3);
  EXPECT_DOUBLE_EQ((*summary)->total_cost, 0.75);
  // models_used keeps only "model-a" after the second call named "model-b".
  EXPECT_EQ((*summary)->models_used, std::vector<std::string>{"model-a"});
  EXPECT_LE((*summary)->first_request_time, (*summary)->last_request_time);

  // Many first calls of a new session at once: every one lands in the one row.
  constexpr int kCalls = 16;
  // Sixteen updates of a session with no row yet run as coroutines on one io_context. All must
  // succeed and add up in a single row with 16 requests.
  boost::asio::io_context io;
  int failures = 0;
  for (int i = 0; i < kCalls; ++i) {
    boost::asio::co_spawn(io, repo_->update_session_summary("s-par", {1, 1, 0, 0}, 0.0, "m"),
                          [&](std::exception_ptr, LogResult<void> r) { failures += r ? 0 : 1; });
  }
  io.run();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ((*run_async(repo_->get_session_summary("s-par")))->total_requests, kCalls);

  SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
  // An unreadable models_used is read back as an empty list; it does not fail the summary read the
  // way corrupt messages fail the details read.
  db.exec("UPDATE llm_session_summaries SET models_used = 'oops' WHERE session_id = 's-1'");
  EXPECT_TRUE((*run_async(repo_->get_session_summary("s-1")))->models_used.empty());
}

TEST(RequestLogTimes, StoredFormAndReadForms) {
  // "Z" and offsets become +00:00, a lowercase "t" or a space may separate date and time, and
  // fractions print with 3, 6 or 9 digits to fit the input. A date alone means midnight UTC, and
  // times before 1970 keep their fraction.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-04-17T08:15:02Z", "2026-04-17T08:15:02+00:00"},
      {"2026-04-17t10:15:02.5+02:00", "2026-04-17T08:15:02.500+00:00"},
      {"2026-04-17 08:15:02.000123Z", "2026-04-17T08:15:02.000123+00:00"},
      {"2026-04-17T08:15:02.123456789+00:00", "2026-04-17T08:15:02.123456789+00:00"},
      {"2026-04-01", "2026-04-01T00:00:00+00:00"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.250+00:00"},
  };
  for (const auto& [in, out] : cases) {
    auto time = parse_log_time(in);
    ASSERT_TRUE(time) << in;
    EXPECT_EQ(log_time_text(*time), out) << in;
  }
  // A word, month 13, a time with no zone and the empty string are each rejected.
  for (const char* bad : {"yesterday", "2026-13-01", "2026-04-17T08:15:02", ""}) EXPECT_FALSE(parse_log_time(bad)) << bad;
}

}  // namespace
}  // namespace vq_core::llm
