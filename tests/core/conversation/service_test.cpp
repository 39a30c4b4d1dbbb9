/*
 * Tests the conversation service against a SQLite file in a temporary directory. The Service
 * fixture creates the service and the conversation "c", and gives helpers to append messages, list
 * their contents and run SQL on a separate connection. The tests cover several behaviours: the
 * message cache serves only histories that were loaded whole, discarding by session or by time
 * reports its outcome, discard times are written as UTC text, the database file is created where
 * settings point, and logged URLs leave out passwords.
 */
#include "core/conversation/service.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "infra/log/capture.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

using namespace vq_core::conversation;
using vq_test::run_async;

namespace {

// Members are initialized in declaration order, so dir exists before path is built from it, and
// both exist before the constructor opens the database at path.
struct Service {
  vq_test::TempDir dir;
  std::string path = (dir.path() / "conv.db").string();
  std::shared_ptr<ConversationService> service;

  Service() {
    auto created = run_async(ConversationService::create("sqlite://" + path));
    EXPECT_TRUE(created) << created.error().message;
    service = *created;
    // Every helper works on chat id "c", so the conversation is created once here for all of them.
    EXPECT_TRUE(run_async(service->create_conversation({.chat_id = "c"})));
  }
  // Only the session and content vary; app, message type and role are the same for every test
  // message.
  void add(const std::string& session, const std::string& content) {
    auto added = run_async(service->add_message({.chat_id = "c", .session_id = session, .app_id = "a",
                                                 .message_type = "user_message", .role = "user", .content = content}));
    EXPECT_TRUE(added) << added.error().message;
  }
  // The default limit of 100 is above any count used here, so callers see the whole history unless
  // they pass a smaller limit.
  std::vector<std::string> messages(std::int64_t limit = 100) {
    auto list = run_async(service->get_messages("c", limit));
    std::vector<std::string> out;
    for (const auto& e : *list) out.push_back(e.message->content);
    return out;
  }
  // This opens its own connection, so its writes bypass the service and its cache; tests use this
  // to tell a cached read from a database read.
  void exec(const std::string& sql) { SQLite::Database(path, SQLite::OPEN_READWRITE).exec(sql); }
};

}  // namespace

TEST(ConversationService, CacheServesOnlyCompleteHistories) {
  Service s;
  s.add("s1", "a");  // no cached list yet: the append must not start one
  s.add("s1", "b");
  // Capturing starts after the two appends, so only the log lines of the reads are collected.
  vq_infra::log::LogCapture capture;
  EXPECT_EQ(s.messages(), (std::vector<std::string>{"a", "b"}));
  // This append comes after a load, so it joins the cached list; the next read is a hit with three
  // messages and no second database load.
  s.add("s2", "c");
  EXPECT_EQ(s.messages(), (std::vector<std::string>{"a", "b", "c"}));
  auto info = capture.messages(vq_infra::log::Level::Info);
  EXPECT_EQ(info, (std::vector<std::string>{"Cache miss: chat_id=c, loading from DB", "Cache hit: chat_id=c, 3 messages"}));
  // A row changed behind the cache's back shows that the second read was cached.
  s.exec("UPDATE conversation_messages SET content = 'changed' WHERE content = 'a'");
  // The database now holds 'changed', yet 'a' comes back, so this read was served from the cache.
  EXPECT_EQ(s.messages().front(), "a");
  // With limit 2 the newest two of the three messages are returned, oldest first.
  EXPECT_EQ(s.messages(2), (std::vector<std::string>{"b", "c"}));
}

TEST(ConversationService, DiscardOutcomes) {
  Service s;
  s.add("s1", "a");
  s.add("s2", "b");
  s.add("s3", "c");
  // This gives s1 a time of 08:30 and s2 and s3 a time of 09:00, so a time between the two
  // separates s1 from the rest.
  s.exec("UPDATE conversation_messages SET timestamp = '2024-05-01 08:30:00' WHERE session_id = 's1'");
  s.exec("UPDATE conversation_messages SET timestamp = '2024-05-01 09:00:00' WHERE session_id <> 's1'");
  // Filling the cache here lets the later reads show that each discard dropped it.
  EXPECT_EQ(s.messages().size(), 3u);  // cached now

  // The session is found and no timestamp is given, so the discard is session based and removes
  // only s3's single row.
  auto by_session = run_async(s.service->discard_sessions_from("c", "s3", std::nullopt));
  ASSERT_TRUE(by_session);
  EXPECT_EQ(by_session->method, "session_based");
  EXPECT_FALSE(by_session->fallback);
  EXPECT_EQ(by_session->discarded, 1u);
  EXPECT_TRUE(by_session->target_found);
  EXPECT_EQ(s.messages(), (std::vector<std::string>{"a", "b"}));  // the cache was dropped

  // An unknown session with no timestamp discards nothing and reports the "not_found" fallback.
  auto missing = run_async(s.service->discard_sessions_from("c", "nope", std::nullopt));
  EXPECT_EQ(missing->method, "session_based");
  EXPECT_EQ(missing->fallback, "not_found");
  EXPECT_FALSE(missing->target_found);

  // Here the session is unknown, but a timestamp is given in seconds, so the service falls back to
  // time; no row is that late, so nothing is discarded and no target is found.
  auto late = run_async(s.service->discard_sessions_from("c", "nope", 1893456000.0));  // 2030: no rows after it
  EXPECT_EQ(late->method, "timestamp_based");
  EXPECT_EQ(late->fallback, "timestamp");
  EXPECT_EQ(late->discarded, 0u);
  EXPECT_FALSE(late->target_found);

  // 2024-05-01 08:45:00 in milliseconds: the first row at or after it is s2's.
  auto by_time = run_async(s.service->discard_sessions_from("c", "nope", 1714553100000.0));
  EXPECT_EQ(by_time->method, "timestamp_based");
  EXPECT_EQ(by_time->fallback, "timestamp");
  EXPECT_EQ(by_time->discarded, 2u);  // s2 and the already discarded s3
  EXPECT_TRUE(by_time->target_found);
  EXPECT_EQ(s.messages(), (std::vector<std::string>{"a"}));

  // Time 0 is at or before every stored row, so all three rows are counted, and no fallback is
  // reported because no session lookup took place.
  auto all = run_async(s.service->discard_from_timestamp("c", 0));
  EXPECT_EQ(all->discarded, 3u);
  EXPECT_FALSE(all->fallback);
  EXPECT_TRUE(s.messages().empty());
}

// The time zone is set to a non-zero offset, so a conversion through local time would change the
// expected text.
TEST(ConversationService, DiscardTimestampText) {
  // The stored times it is compared with are UTC, whatever the host's zone.
  vq_test::ScopedTimeZone zone;
  ASSERT_NE(zone.offset_seconds(), 0);
  // The cases show the rules: fractional seconds are cut off (.9 gives the same second), negative
  // values fall before the epoch, NaN gives the epoch, and the range reaches from year 1 to year
  // 9999.
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{1714552200, "2024-05-01 08:30:00"}, {1714552200.9, "2024-05-01 08:30:00"},
               {-5, "1969-12-31 23:59:55"},        {std::nan(""), "1970-01-01 00:00:00"},
               {0, "1970-01-01 00:00:00"},         {-62135596800, "0001-01-01 00:00:00"},
               {253402300799, "9999-12-31 23:59:59"}};
  for (const auto& c : cases) EXPECT_EQ(discard_timestamp_text(c.seconds), c.text) << c.seconds;
  // Beyond the representable dates the current time stands in.
  EXPECT_EQ(discard_timestamp_text(1e17).substr(0, 2), "20");
}

// No URL is given, so the database path from settings is used, and the missing parent directories
// deep/store are created.
TEST(ConversationService, OpensTheConfiguredLocation) {
  vq_test::TempDir dir;
  ConversationStoreSettings settings;
  settings.database_path = (dir.path() / "deep/store/chat.db").string();
  auto created = run_async(ConversationService::create(std::nullopt, settings));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "deep/store/chat.db"));
}

// Two servers on one machine with their own HOME and the configured "~"
// path: the same chat id is two conversations.
TEST(ConversationService, EachHomeKeepsItsOwnHistories) {
  vq_test::TempDir homes;
  vq_test::ScopedEnv env;
  ConversationStoreSettings settings;
  settings.database_path = "~/.velquin/conversations/chat_conversations.db";
  // HOME is set before each create, so the "~" in the configured path expands against that
  // service's own home; the services are created one after the other, each while its own HOME is
  // set.
  auto open_as = [&](const std::string& home) {
    env.set("HOME", (homes.path() / home).string());
    auto created = run_async(ConversationService::create(std::nullopt, settings));
    EXPECT_TRUE(created) << created.error().message;
    return *created;
  };
  auto first = open_as("a");
  auto second = open_as("b");
  for (auto& service : {first, second})
    ASSERT_TRUE(run_async(service->create_conversation({.chat_id = "same"})));
  ASSERT_TRUE(run_async(first->add_message({.chat_id = "same", .session_id = "s", .app_id = "a",
                                            .message_type = "user_message", .role = "user", .content = "only in a"})));
  EXPECT_EQ(run_async(first->get_messages("same", 100))->size(), 1u);
  // The message added through the first service is absent from the second, so the same chat id
  // resolves to two separate database files.
  EXPECT_TRUE(run_async(second->get_messages("same", 100))->empty());
  EXPECT_TRUE(std::filesystem::exists(homes.path() / "a/.velquin/conversations/chat_conversations.db"));
  EXPECT_TRUE(std::filesystem::exists(homes.path() / "b/.velquin/conversations/chat_conversations.db"));
}

TEST(ConversationService, LogsUrlsWithoutPasswords) {
  vq_test::TempDir dir;
  vq_infra::log::LogCapture capture;
  // The URL carries credentials before "@", yet the file is created at the path that follows it,
  // and no captured log message may contain the password text.
  auto created = run_async(ConversationService::create("sqlite://user:secret@" + (dir.path() / "x.db").string()));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "x.db"));
  for (const auto& event : capture.events()) EXPECT_EQ(event.message.find("secret"), std::string::npos) << event.message;
}
