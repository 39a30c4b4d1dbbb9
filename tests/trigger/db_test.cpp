/*
 * Tests the trigger database as the manager opens it. The stored schema must equal the schema
 * statements, and a reopen must fail unfinished executions while keeping other rows. An older
 * events table must gain its index, an in-memory database must serve concurrent publications, and
 * generated ids and timestamps must have fixed shapes. open_manager builds settings holding only a
 * database path and throws when creation fails, so a test stops at once.
 */
#include "trigger/db.h"
#include "trigger/ids.h"
#include "trigger/manager.h"

#include "support/run_async.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/Statement.h>
#include <date/date.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <regex>

namespace {

std::shared_ptr<vq_trigger::TriggerManager> open_manager(const std::string& path) {
  vq_trigger::TriggerSettings settings;
  settings.db_path = path;
  auto m = vq_trigger::TriggerManager::create(settings);
  // The creation error becomes an exception so a test never continues with an empty manager
  // pointer.
  if (!m) throw std::runtime_error(m.error());
  return *m;
}

// Every table and index as SQLite keeps its text.
std::vector<std::string> schema_of(vq_infra::sqlite::Pool& pool) {
  return *pool.with([](SQLite::Database& db) {
    // Rows with null sql, such as automatic indexes, are skipped, and ordering by name gives a
    // stable list.
    SQLite::Statement st(db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  });
}

}  // namespace

TEST(TriggerDatabase, SchemaMatchesTheStatementsAndSurvivesARestart) {
  vq_test::TempDir dir;
  // The nested folder does not exist yet, so opening must also create parent directories.
  const std::string path = (dir.path() / "nested" / "trigger.db").string();
  {
    auto m = open_manager(path);
    // sqlite_master holds each CREATE as written, "IF NOT EXISTS" dropped.
    std::vector<std::string> expected;
    // A schema entry may hold several statements separated by ";\n"; splitting them lets each
    // compare with one sqlite_master row.
    for (auto text : vq_trigger::db::kSchema) {
      std::string batch(text);
      std::size_t start = 0;
      while (start < batch.size()) {
        auto end = batch.find(";\n", start);
        std::string one = batch.substr(start, end == std::string::npos ? std::string::npos : end - start);
        one = std::regex_replace(one, std::regex(" IF NOT EXISTS"), "");
        expected.push_back(one);
        // Skips the two separator characters; a last statement without a separator ends the loop.
        start = end == std::string::npos ? batch.size() : end + 2;
      }
    }
    auto actual = schema_of(m->storage->pool());
    // Both lists are sorted because sqlite_master's name order need not match the order of the
    // statements.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);

    m->storage->pool().with([](SQLite::Database& db) {
      // Rows are inserted in three states; the reopen below should change only the running and
      // queued ones.
      db.exec("INSERT INTO executions (id, task_id, event_id, status, created_at) VALUES "
              "('exec_a','t','e','running','x'),('exec_b','t','e','queued','x'),('exec_c','t','e','completed','x')");
      db.exec("INSERT INTO orvik_tasks (id, task_id, created_at) VALUES ('bt_1','task_1','x')");
    });
  }
  // The first manager ended with the block, so this opens the same file afresh, as a restarted
  // server would.
  auto again = open_manager(path);
  auto rows = *again->storage->pool().with([](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT id, status, COALESCE(error_msg,'') FROM executions ORDER BY id");
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getString() + " " + st.getColumn(1).getString() + " " + st.getColumn(2).getString());
    out.push_back(std::to_string(db.execAndGet("SELECT COUNT(*) FROM orvik_tasks").getInt()));
    return out;
  });
  // Running and queued executions become failed with the restart message; the completed one keeps
  // an empty error, and the orvik_tasks row survives.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "exec_a failed Server restarted while execution was in progress",
                      "exec_b failed Server restarted while execution was in progress",
                      "exec_c completed ", "1"}));
}

TEST(TriggerDatabase, AFileWrittenBeforeTheEventIndexGainsItAndKeepsItsEvents) {
  vq_test::TempDir dir;
  const std::string path = (dir.path() / "trigger.db").string();
  {
    // An events table without the status index, holding rows inserted out of date order.
    SQLite::Database old(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec("PRAGMA journal_mode = WAL");
    old.exec("CREATE TABLE events (id TEXT PRIMARY KEY NOT NULL, topic TEXT NOT NULL, payload TEXT NOT NULL DEFAULT "
             "'{}', trigger_id TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'pending', created_at TEXT NOT "
             "NULL)");
    old.exec("INSERT INTO events (id, topic, created_at) VALUES ('evt_b','t','2026-01-02'),('evt_a','t','2026-01-01')");
  }
  auto m = open_manager(path);
  auto seen = *m->storage->pool().with([](SQLite::Database& db) {
    std::string plan;
    SQLite::Statement explain(db,
                              "EXPLAIN QUERY PLAN SELECT id FROM events WHERE status = 'pending' "
                              "ORDER BY created_at ASC LIMIT 10");
    while (explain.executeStep()) plan += explain.getColumn(3).getString() + ";";
    vq_trigger::storage::Store store(db);
    std::string ids;
    for (const auto& event : store.poll_pending_events(10)) ids += event["id"].get<std::string>() + " ";
    return std::pair(plan, ids);
  });
  // The router's poll reads the index in order rather than sorting the whole table.
  EXPECT_NE(seen.first.find("idx_events_status_created_at"), std::string::npos) << seen.first;
  // A temp B-tree in the plan would mean a separate sort step, which the index on status and
  // created_at avoids.
  EXPECT_EQ(seen.first.find("TEMP B-TREE"), std::string::npos) << seen.first;
  // Oldest first, even though evt_b was inserted first.
  EXPECT_EQ(seen.second, "evt_a evt_b ");
}

TEST(TriggerDatabase, MemoryDatabaseServesConcurrentWork) {
  auto m = open_manager(":memory:");
  boost::asio::io_context io;
  std::vector<std::future<std::expected<std::string, vq_infra::sqlite::Error>>> done;
  // All forty publications are spawned before any thread runs the context, so they contend for the
  // in-memory database together.
  for (int i = 0; i < 40; ++i)
    done.push_back(boost::asio::co_spawn(io, m->publisher->publish("t", {{"i", i}}, ""), boost::asio::use_future));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  // Clearing joins the jthreads, which return once io runs out of work, so every future is ready
  // afterwards.
  threads.clear();
  for (auto& f : done) EXPECT_TRUE(f.get().has_value());
  auto n = *m->storage->pool().with([](SQLite::Database& db) { return db.execAndGet("SELECT COUNT(*) FROM events").getInt(); });
  EXPECT_EQ(n, 40);
}

TEST(TriggerIds, HaveTheirPrefixesAndShapes) {
  const std::regex id("bt_[0-9a-f]{12}4[0-9a-f]{3}");
  EXPECT_TRUE(std::regex_match(vq_trigger::generate_id("bt"), id));
  EXPECT_TRUE(std::regex_match(vq_trigger::manual_rule_id(), std::regex("rule_manual_[0-9a-f]{12}")));
  const std::string token = vq_trigger::webhook_token();
  ASSERT_TRUE(std::regex_match(token, std::regex("whk_[0-9a-f]{48}")));
  // The 16 hex characters after the prefix repeat at position 36, which are the last 16 of the 48.
  EXPECT_EQ(token.substr(4, 16), token.substr(36, 16));
  EXPECT_TRUE(std::regex_match(vq_trigger::now_timestamp(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")));
  // 23456 microseconds prints as .023456; whole_seconds_z drops the fraction to .000 and writes Z
  // instead of an offset.
  const auto instant = date::sys_days(date::year{2026} / 4 / 7) + std::chrono::hours(9) + std::chrono::minutes(3) +
                       std::chrono::seconds(5) + std::chrono::microseconds(23456);
  EXPECT_EQ(vq_trigger::timestamp_at(instant), "2026-04-07T09:03:05.023456+00:00");
  EXPECT_EQ(vq_trigger::whole_seconds_z(instant), "2026-04-07T09:03:05.000Z");
}
