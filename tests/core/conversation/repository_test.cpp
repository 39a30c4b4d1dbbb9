/*
 * Tests SqliteConversationRepository on a database file in a temporary directory. The tests also
 * open the file directly with SQLiteCpp to inspect or change rows outside the repository. connect
 * parses the URL, creates directories and the schema, and adds a missing column to an older
 * conversations table. Messages get increasing sequence numbers that stay distinct under
 * concurrent writers, and inserts wait out another connection's write lock. Reads return live rows
 * oldest first, and discarding follows sequence order from a session's first message. The row
 * reader maps NULLs to defaults but fails the whole read on malformed values.
 */
#include "core/conversation/repository.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace vq_core::conversation;
using vq_test::run_async;

namespace {

struct Store {
  vq_test::TempDir dir;
  std::string path = (dir.path() / "conv.db").string();
  std::shared_ptr<SqliteConversationRepository> repo;

  // Each open is a new connect on the same file, so a test can check that reconnecting keeps
  // existing data.
  Store() { repo = open(); }
  std::shared_ptr<SqliteConversationRepository> open() {
    auto opened = run_async(SqliteConversationRepository::connect("sqlite://" + path));
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? *opened : nullptr;
  }
  void create_chat(const std::string& chat) {
    ASSERT_TRUE(run_async(repo->create_conversation({.chat_id = chat})));
  }
  // Every added message carries raw_content "{}". A failed add returns an empty message so the
  // test can go on after reporting the failure.
  ConversationMessage add(const std::string& chat, const std::string& session, const std::string& content = "m") {
    auto added = run_async(repo->add_message({.chat_id = chat, .session_id = session, .app_id = "app",
                                              .message_type = "user_message", .role = "user", .content = content,
                                              .raw_content = "{}"}));
    EXPECT_TRUE(added) << added.error().message;
    return added ? *added : ConversationMessage{};
  }
  std::vector<std::string> live_contents(const std::string& chat) {
    // 1000 is above anything these tests insert, so this lists every live row.
    auto rows = run_async(repo->get_recent_messages(chat, 1000));
    std::vector<std::string> contents;
    for (const auto& row : *rows) contents.push_back(row.content);
    return contents;
  }
  // Opens a separate read-write connection, so changes made here go around the repository.
  void exec(const std::string& sql) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec(sql);
  }
};

}  // namespace

TEST(ConversationRepository, SchemaIsCreatedOnceAndReopeningChangesNothing) {
  Store store;
  store.create_chat("c");
  store.add("c", "s1");
  // Reconnecting must not duplicate the schema or lose rows: there are still nine idx_ indexes and
  // one message.
  auto again = store.open();
  ASSERT_TRUE(again);
  SQLite::Database db(store.path);
  SQLite::Statement indexes(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
  indexes.executeStep();
  EXPECT_EQ(indexes.getColumn(0).getInt(), 9);
  EXPECT_EQ(store.live_contents("c").size(), 1u);
  SQLite::Statement journal(db, "PRAGMA journal_mode");
  journal.executeStep();
  EXPECT_EQ(journal.getColumn(0).getString(), "wal");
}

TEST(ConversationRepository, MigratesATableWithoutAgentEngine) {
  vq_test::TempDir dir;
  auto path = (dir.path() / "old.db").string();
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // This old table has every column except agent_engine.
    db.exec("CREATE TABLE conversations ( chat_id TEXT PRIMARY KEY, agent_id TEXT, org_id TEXT, app_id TEXT NOT NULL, "
            "human_user_id TEXT, agent_type TEXT, title TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
            "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP, is_active INTEGER DEFAULT 1, metadata TEXT )");
    db.exec("INSERT INTO conversations (chat_id, app_id) VALUES ('old', 'a')");
  }
  auto repo = run_async(SqliteConversationRepository::connect("sqlite://" + path));
  ASSERT_TRUE(repo) << repo.error().message;
  // connect has added the missing column, so a new row can store an engine.
  ASSERT_TRUE(run_async((*repo)->create_conversation({.chat_id = "new", .agent_engine = "TovrinAgent"})));
  SQLite::Database db(path);
  SQLite::Statement rows(db, "SELECT chat_id, agent_engine, app_id FROM conversations ORDER BY chat_id");
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getString(), "new");
  EXPECT_EQ(rows.getColumn(1).getString(), "TovrinAgent");
  // app_id was not given, and the stored value is "default_app".
  EXPECT_EQ(rows.getColumn(2).getString(), "default_app");
  ASSERT_TRUE(rows.executeStep());
  // The pre-existing row, second in chat_id order, has NULL in the added column.
  EXPECT_TRUE(rows.getColumn(1).isNull());
}

TEST(ConversationRepository, SequenceNumbersAndForeignKey) {
  Store store;
  store.create_chat("c");
  EXPECT_EQ(store.add("c", "s1").sequence_number, 1);
  EXPECT_EQ(store.add("c", "s1").sequence_number, 2);
  store.exec("UPDATE conversation_messages SET is_discarded = 1");
  // Discarded rows still count, so the next number is 3, not 1.
  EXPECT_EQ(store.add("c", "s2").sequence_number, 3);

  // A message for an unknown chat fails on the foreign key, and creating chat "c" a second time
  // fails on the unique key.
  auto orphan = run_async(store.repo->add_message({.chat_id = "no chat", .session_id = "s", .app_id = "a"}));
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().message.find("FOREIGN KEY"), std::string::npos) << orphan.error().message;
  auto duplicate = run_async(store.repo->create_conversation({.chat_id = "c"}));
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().message.find("UNIQUE"), std::string::npos);
}

TEST(ConversationRepository, ConcurrentAddsNeverShareANumber) {
  Store store;
  store.create_chat("c");
  std::vector<std::jthread> threads;
  // Eight threads each add 10 messages. Clearing the vector joins the jthreads before the read.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) store.add("c", "s");
    });
  threads.clear();
  auto rows = run_async(store.repo->get_recent_messages("c", 1000));
  ASSERT_EQ(rows->size(), 80u);
  std::set<std::int64_t> numbers;
  for (const auto& row : *rows) numbers.insert(*row.sequence_number);
  EXPECT_EQ(numbers.size(), 80u);
  // All 80 numbers are distinct and the largest is 80, so no number was skipped.
  EXPECT_EQ(*numbers.rbegin(), 80);
}

TEST(ConversationRepository, WaitsForAWriteLockHeldByAnotherConnection) {
  Store store;
  store.create_chat("c");
  SQLite::Database other(store.path, SQLite::OPEN_READWRITE);
  // BEGIN IMMEDIATE takes the write lock at once. The repository's insert must wait until the
  // COMMIT about 300 ms later.
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO conversations (chat_id, app_id) VALUES ('other', 'a')");
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  auto started = std::chrono::steady_clock::now();
  auto added = store.add("c", "s");
  EXPECT_EQ(added.sequence_number, 1);
  // The 250 ms bound sits below the 300 ms sleep to allow for timer imprecision.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
}

TEST(ConversationRepository, RecentAndBeforeSessionReads) {
  Store store;
  store.create_chat("c");
  for (int i = 1; i <= 5; ++i) store.add("c", i <= 3 ? "s1" : "s2", "m" + std::to_string(i));
  // m2 is discarded, so the reads skip it.
  store.exec("UPDATE conversation_messages SET is_discarded = 1 WHERE content = 'm2'");
  // Asking for 3 returns the newest three, m3 to m5, ordered oldest first.
  auto recent = run_async(store.repo->get_recent_messages("c", 3));
  ASSERT_EQ(recent->size(), 3u);
  EXPECT_EQ((*recent)[0].content, "m3");
  EXPECT_EQ((*recent)[2].content, "m5");

  // Only live rows from before session s2's first message come back: m1 and m3.
  auto before = run_async(store.repo->get_messages_before_session("c", "s2", 10));
  ASSERT_EQ(before->size(), 2u);
  EXPECT_EQ((*before)[0].content, "m1");
  EXPECT_EQ((*before)[1].content, "m3");
  // An unknown session yields no rows rather than all of them.
  EXPECT_TRUE(run_async(store.repo->get_messages_before_session("c", "missing", 10))->empty());
}

TEST(ConversationRepository, DiscardCutsBySequenceNotBySecond) {
  Store store;
  store.create_chat("c");
  store.add("c", "s1", "a");
  store.add("c", "s1", "b");
  store.add("c", "s2", "c");
  store.add("c", "s3", "d");
  // Every row carries the same second, as rows written in quick succession do.
  store.exec("UPDATE conversation_messages SET timestamp = '2024-05-01 08:30:00'");
  // Discarding from s2 marks s2 and every later session by sequence number, here c and d. A cut by
  // timestamp could not separate them, since all four rows share one second.
  EXPECT_EQ(*run_async(store.repo->mark_sessions_discarded("c", "s2")), 2u);
  EXPECT_EQ(store.live_contents("c"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*run_async(store.repo->mark_sessions_discarded("c", "s2")), 2u);  // again: same rows, counted again
  EXPECT_EQ(*run_async(store.repo->mark_sessions_discarded("c", "none")), 0u);
  // The lookup matches a timestamp equal to the given one, so it finds the earliest session, s1.
  // One second later, nothing matches.
  EXPECT_EQ(*run_async(store.repo->find_session_after_timestamp("c", "2024-05-01 08:30:00")), "s1");
  EXPECT_FALSE(*run_async(store.repo->find_session_after_timestamp("c", "2024-05-01 08:30:01")));
}

TEST(ConversationRepository, RowReaderRules) {
  Store store;
  store.create_chat("c");
  // Inserts raw rows directly, with no timestamp column given.
  auto insert = [&](const std::string& values) {
    store.exec("INSERT INTO conversation_messages (message_id, chat_id, session_id, app_id, message_type, role, "
               "content, display_content, raw_content, sequence_number, is_discarded, metadata) VALUES " + values);
  };
  // A NULL role and sequence read as "" and 0. Absent display and raw content read as empty, and
  // metadata that is not JSON reads as no metadata.
  insert("('m1', 'c', 's', 'a', 't', NULL, 'x', NULL, NULL, NULL, 0, 'not json')");
  auto rows = run_async(store.repo->get_recent_messages("c", 10));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.role, "");
  EXPECT_EQ(row.sequence_number, 0);
  EXPECT_FALSE(row.display_content);
  EXPECT_FALSE(row.raw_content);
  EXPECT_FALSE(row.metadata);
  EXPECT_FALSE(row.timestamp);

  struct Case {
    const char* name;
    const char* values;
  } failing[] = {
      {"content not UTF-8", "('m2', 'c', 's', 'a', 't', 'r', CAST(x'ff' AS TEXT), NULL, NULL, 2, 0, NULL)"},
      {"blob in a text column", "('m3', 'c', 's', 'a', 't', x'61', 'x', NULL, NULL, 3, 0, NULL)"},
      {"text sequence number", "('m4', 'c', 's', 'a', 't', 'r', 'x', NULL, NULL, 'four', 0, NULL)"},
  };
  // One malformed value fails the whole read, not just its row. The DELETE keeps only m1, so each
  // case tests a single bad row.
  for (const auto& c : failing) {
    store.exec("DELETE FROM conversation_messages WHERE message_id <> 'm1'");
    insert(c.values);
    EXPECT_FALSE(run_async(store.repo->get_recent_messages("c", 10))) << c.name;
  }
}

TEST(ConversationRepository, UrlForms) {
  vq_test::TempDir dir;
  vq_test::ScopedEnv env;
  // HOME points at the temp dir, so "~" expands there and the missing nested directories get
  // created.
  env.set("HOME", dir.path().string());
  auto home = run_async(SqliteConversationRepository::connect("sqlite://~/nested/deeper/h.db"));
  ASSERT_TRUE(home) << home.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "nested/deeper/h.db"));

  // With three slashes the path is absolute: the path's own leading slash is removed, and the URL
  // supplies it.
  auto absolute = run_async(SqliteConversationRepository::connect("sqlite:///" + (dir.path() / "abs.db").string().substr(1)));
  ASSERT_TRUE(absolute) << absolute.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "abs.db"));

  // A URL with another scheme is refused rather than taken as a file path, so no directory named
  // after the scheme appears.
  auto mysql = run_async(SqliteConversationRepository::connect("mysql://u:p@" + dir.path().string() + "/db"));
  ASSERT_FALSE(mysql);
  EXPECT_FALSE(std::filesystem::exists("mysql:"));

  // A plain path is taken as a file path. Its parent, abs.db, is a file, so creating the directory
  // fails with this message.
  auto blocked = run_async(SqliteConversationRepository::connect((dir.path() / "abs.db" / "x.db").string()));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("Failed to create directory: ")) << blocked.error().message;
}
