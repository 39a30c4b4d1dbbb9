/*
 * Tests a SQLite connection pool and its URL parser against real database files in a temporary
 * directory. Each test opens a Pool from a path and Options, then gives it work through with,
 * which hands back a std::expected, or through run, an awaitable that run_async drives to
 * completion. Failures come back as sql::Error values carrying a Kind instead of escaping as
 * exceptions. The cases cover connection settings, how errors are sorted into kinds, busy and
 * acquire timeouts, read-only mode, immediate transactions, the per-connection statement cache,
 * WAL checkpoints, replacement of old connections, and the accepted URL forms.
 */
#include "infra/sqlite/pool.h"
#include "infra/sqlite/url.h"

#include "support/run_async.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace sql = vq_infra::sqlite;
using namespace std::chrono_literals;
using vq_test::TempDir;

namespace {

// Turns the expected from Pool::open into a plain Pool and throws the open error's message on
// failure, so a test stops at setup with a readable reason.
sql::Pool open_pool(const std::filesystem::path& file, sql::Options options = {}) {
  auto pool = sql::Pool::open(file.string(), options);
  if (!pool) throw std::runtime_error(pool.error().message);
  return *pool;
}

// Precondition: table t exists and the pool can serve, because the expected is dereferenced
// without a check.
int count_rows(sql::Pool& pool) {
  return *pool.with([](SQLite::Database& db) { return db.execAndGet("SELECT COUNT(*) FROM t").getInt(); });
}

// Rows in the database file itself, leaving the WAL aside: what checkpoints copied.
// (A read that meets a checkpoint writing counts as nothing copied yet.)
int rows_checkpointed(const std::filesystem::path& file) {
  try {
    SQLite::Database db("file:" + file.string() + "?immutable=1", SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    // Before the first checkpoint the main file may not hold even the table's schema, so a missing
    // t counts as zero instead of an error.
    return db.tableExists("t") ? db.execAndGet("SELECT COUNT(*) FROM t").getInt() : 0;
  } catch (const std::exception&) {
    // Zero keeps the caller's polling loop going instead of failing the test.
    return 0;
  }
}

}  // namespace

// The pool must apply these connection settings: WAL journal mode, foreign keys on, and a 30000 ms
// busy timeout when Options is left empty. Work given to run must also execute off the calling
// thread.
TEST(SqlitePool, RunsOnTheBlockingPoolWithWalAndForeignKeys) {
  TempDir dir;
  auto pool = open_pool(dir.path() / "a.db");
  auto main_thread = std::this_thread::get_id();
  // run returns an awaitable and run_async blocks until it finishes, so the EXPECT inside the
  // lambda runs on the pool's thread while main_thread is still alive.
  auto settings = vq_test::run_async(pool.run([&](SQLite::Database& db) {
    EXPECT_NE(std::this_thread::get_id(), main_thread);
    db.exec("CREATE TABLE t (x)");
    return db.execAndGet("PRAGMA journal_mode").getString() + "/" +
           db.execAndGet("PRAGMA foreign_keys").getString() + "/" +
           db.execAndGet("PRAGMA busy_timeout").getString();
  }));
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(*settings, "wal/1/30000");
  // The -wal side file appears next to a.db in WAL mode, which shows the journal setting reached
  // the file itself.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a.db-wal"));
}

// Each failing statement must map to an Error::Kind: a syntax error to Query, and both a
// foreign-key and a primary-key violation to Constraint.
TEST(SqlitePool, StatementFailuresBecomeErrorsOfTheRightKind) {
  TempDir dir;
  auto pool = open_pool(dir.path() / "a.db");
  ASSERT_TRUE(pool.with([](SQLite::Database& db) {
    // The reference from c to p is enforced only because the pool turns foreign_keys on; with
    // SQLite's default of off, inserting 42 would succeed.
    db.exec("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (p INTEGER REFERENCES p(id))");
  }));
  struct Case {
    const char* sql;
    sql::Error::Kind kind;
  } cases[] = {
      {"SELEC 1", sql::Error::Kind::Query},
      {"INSERT INTO c VALUES (42)", sql::Error::Kind::Constraint},  // no parent row
      {"INSERT INTO p VALUES (1), (1)", sql::Error::Kind::Constraint},
  };
  for (const auto& c : cases) {
    // The test expects the exception thrown by exec inside the work to come back from run as an
    // error value rather than escape run_async.
    auto r = vq_test::run_async(pool.run([&](SQLite::Database& db) { db.exec(c.sql); }));
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().kind, c.kind) << c.sql << ": " << r.error().message;
  }
  // Work that returns an expected of its own is passed through unchanged.
  auto own = pool.with([](SQLite::Database&) -> std::expected<int, sql::Error> {
    return std::unexpected(sql::Error{sql::Error::Kind::Query, "mine", 0});
  });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message, "mine");
}

// busy_timeout sets how long a write waits for another connection's lock before it fails with
// Kind::Busy. The test checks both sides of that limit.
TEST(SqlitePool, BusyTimeoutWaitsForAnotherWriter) {
  TempDir dir;
  auto file = dir.path() / "a.db";
  auto pool = open_pool(file, {.busy_timeout = 200ms});
  ASSERT_TRUE(pool.with([](SQLite::Database& db) { db.exec("CREATE TABLE t (x)"); }));

  // A plain SQLiteCpp connection outside the pool, so the pool's connections have to contend with
  // it through the file's locks.
  SQLite::Database other(file.string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");  // holds the write lock

  // With a 200ms busy_timeout, the 150ms lower bound proves the write waited before it gave up,
  // rather than failing at once.
  auto started = std::chrono::steady_clock::now();
  auto refused = pool.with([](SQLite::Database& db) { db.exec("INSERT INTO t VALUES (1)"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, sql::Error::Kind::Busy);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);

  // With a longer timeout the write waits until the lock is let go.
  auto patient = open_pool(file, {.busy_timeout = 10s});
  // The thread commits after 300ms, well inside the 10s timeout, so the patient write has to
  // succeed. The jthread is declared after other, so it joins before other is destroyed.
  std::jthread release([&] {
    std::this_thread::sleep_for(300ms);
    other.exec("COMMIT");
  });
  // The first pool's connection is idle at this point, so only other holds the write lock.
  auto waited = patient.with([](SQLite::Database& db) { db.exec("INSERT INTO t VALUES (1)"); });
  EXPECT_TRUE(waited) << waited.error().message;
}

// A pool capped at two connections cannot hand out a third, even to the same thread. The third
// request fails once acquire_timeout has passed.
TEST(SqlitePool, NeverMoreConnectionsThanTheLimit) {
  TempDir dir;
  auto pool = open_pool(dir.path() / "a.db", {.max_connections = 2, .acquire_timeout = 200ms});
  // Each nested `with` holds its connection while asking for the next one.
  auto outcome = pool.with([&](SQLite::Database&) {
    return pool.with([&](SQLite::Database&) {
      auto third = pool.with([](SQLite::Database&) { return 3; });
      // The failure's kind is turned into a string, so it surfaces as the outer calls' successful
      // result and not as their error.
      return third ? std::string("got a third") : std::string(sql::to_string(third.error().kind));
    });
  });
  ASSERT_TRUE(outcome);
  // Both outer calls succeeded and only the innermost failed; its kind reads as 'acquire timeout'.
  EXPECT_EQ(*outcome, "acquire timeout");
  // Once given back, the connections serve again.
  EXPECT_TRUE(pool.with([](SQLite::Database&) { return 1; }));
}

// Four threads share one connection. With a 5s acquire timeout and 50ms of work each, the last one
// waits about 150ms, so all four must succeed, which proves a returned connection wakes a waiting
// thread.
TEST(SqlitePool, WaitersGetAConnectionWhenOneIsGivenBack) {
  TempDir dir;
  auto pool = open_pool(dir.path() / "a.db", {.max_connections = 1, .acquire_timeout = 5s});
  std::atomic<int> done = 0;
  {
    std::vector<std::jthread> users;
    for (int i = 0; i < 4; ++i)
      users.emplace_back([&] {
        // done counts only successful with calls, so an acquire timeout would leave it below 4.
        if (pool.with([](SQLite::Database&) { std::this_thread::sleep_for(50ms); })) ++done;
      });
  }
  EXPECT_EQ(done, 4);
}

// A read-only pool reads what a writer left but fails writes with Kind::ReadOnly. Neither
// read_only nor create_if_missing=false may create a missing file.
TEST(SqlitePool, ReadOnlyRefusesWritesAndMissingFiles) {
  TempDir dir;
  auto file = dir.path() / "a.db";
  {
    // The writer pool goes out of scope at the end of this block, before the reader opens.
    auto writer = open_pool(file);
    ASSERT_TRUE(writer.with([](SQLite::Database& db) { db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)"); }));
  }
  auto reader = open_pool(file, {.read_only = true});
  EXPECT_EQ(count_rows(reader), 1);
  auto write = reader.with([](SQLite::Database& db) { db.exec("INSERT INTO t VALUES (2)"); });
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, sql::Error::Kind::ReadOnly);

  // Both options must refuse to create the file: open fails with Kind::Open and no missing.db is
  // left behind.
  for (sql::Options options : {sql::Options{.read_only = true}, sql::Options{.create_if_missing = false}}) {
    auto missing = sql::Pool::open((dir.path() / "missing.db").string(), options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, sql::Error::Kind::Open);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.db"));
  }
}

// immediate_transaction must commit when its body returns normally, roll back when the body throws
// or returns an unexpected, and take the write lock at BEGIN.
TEST(SqlitePool, ImmediateTransactionCommitsOrRollsBack) {
  TempDir dir;
  auto pool = open_pool(dir.path() / "a.db");
  ASSERT_TRUE(pool.with([](SQLite::Database& db) { db.exec("CREATE TABLE t (x)"); }));

  auto committed = pool.with([](SQLite::Database& db) {
    // Row 1 is the only one of the three inserts below that is committed.
    return sql::immediate_transaction(db, [&] { return db.exec("INSERT INTO t VALUES (1)"); });
  });
  EXPECT_TRUE(committed);
  // The runtime_error leaves immediate_transaction, and with turns it into an Error whose message
  // is the exception's text.
  auto thrown = pool.with([](SQLite::Database& db) {
    sql::immediate_transaction(db, [&] {
      db.exec("INSERT INTO t VALUES (2)");
      throw std::runtime_error("half way");
    });
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "half way");
  auto refused = pool.with([](SQLite::Database& db) {
    // An unexpected returned by the body counts as failure, so the insert of 3 is rolled back even
    // though nothing was thrown.
    return sql::immediate_transaction(db, [&]() -> std::expected<int, sql::Error> {
      db.exec("INSERT INTO t VALUES (3)");
      return std::unexpected(sql::Error{sql::Error::Kind::Query, "refused", 0});
    });
  });
  EXPECT_FALSE(refused);
  // Only row 1 remains, because rows 2 and 3 were rolled back.
  EXPECT_EQ(count_rows(pool), 1);

  // The write lock is taken at BEGIN: a second writer cannot start.
  auto second = open_pool(dir.path() / "a.db", {.busy_timeout = 50ms});
  // The outer pool holds an immediate transaction while a second pool on the same file tries to
  // begin its own. With a 50ms busy timeout, the second one gives up with kind 'busy' instead of
  // waiting.
  auto inner = pool.with([&](SQLite::Database& db) {
    return sql::immediate_transaction(db, [&] {
      // The second pool's failure becomes a string, so the outer transaction still ends normally
      // and commits.
      auto r = second.with([](SQLite::Database& db2) { sql::immediate_transaction(db2, [] {}); });
      return r ? std::string("second writer began") : std::string(sql::to_string(r.error().kind));
    });
  });
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, "busy");
}

// A connection given back with a transaction still open must be rolled back, or the next user of
// the same connection would inherit the transaction.
TEST(SqlitePool, ATransactionLeftOpenIsRolledBackWhenGivenBack) {
  TempDir dir;
  // With a single connection, the count below runs on the very connection that was left
  // mid-transaction.
  auto pool = open_pool(dir.path() / "a.db", {.max_connections = 1});
  ASSERT_TRUE(pool.with([](SQLite::Database& db) { db.exec("CREATE TABLE t (x)"); }));
  auto failed = pool.with([](SQLite::Database& db) {
    db.exec("BEGIN");
    db.exec("INSERT INTO t VALUES (1)");
    throw std::runtime_error("forgot to roll back");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(count_rows(pool), 0);
  // BEGIN fails inside an open transaction, so this succeeds only if the one left open was ended.
  EXPECT_TRUE(pool.with([](SQLite::Database& db) { db.exec("BEGIN; COMMIT"); }));
}

// Prepared keeps a cached statement for each connection and SQL text, resets it when the Prepared
// ends, and gives nested uses of the same text statements of their own.
TEST(SqlitePool, PreparedStatementsAreKeptPerConnectionAndLeaveNoReadOpen) {
  TempDir dir;
  auto pool = open_pool(dir.path() / "a.db", {.max_connections = 1});
  ASSERT_TRUE(pool.with([](SQLite::Database& db) { db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)"); }));
  const std::string first_row = "SELECT x FROM t ORDER BY x";
  // Stopped after its first row: were it kept unreset, the connection would
  // go on reading the snapshot of that moment.
  auto first = pool.with([&](SQLite::Database& db) {
    // Prepared is used like a pointer to a SQLite::Statement.
    sql::Prepared st(db, first_row);
    EXPECT_TRUE(st->executeStep());
    // The statement's address is returned so the next with can check that the same cached object
    // comes back.
    return &*st;
  });
  ASSERT_TRUE(first);
  // A second connection changes the rows while the pool's connection is idle: 1 and 2 become 11
  // and 12.
  SQLite::Database other((dir.path() / "a.db").string(), SQLite::OPEN_READWRITE);
  other.exec("UPDATE t SET x = x + 10");

  auto again = pool.with([&](SQLite::Database& db) {
    sql::Prepared st(db, first_row);
    EXPECT_TRUE(st->executeStep());
    // Reading 11 shows the cached statement was reset and started a fresh read after the UPDATE.
    const int seen = st->getColumn(0).getInt();
    // The same text further down the stack gets a statement of its own.
    sql::Prepared nested(db, first_row);
    // Both statements are live at once, and each keeps its own cursor, so they must be separate
    // objects.
    EXPECT_NE(&*nested, &*st);
    EXPECT_TRUE(nested->executeStep());
    // The nested statement also starts from the first row, so it reads 11 as well.
    EXPECT_EQ(nested->getColumn(0).getInt(), 11);
    return std::pair(&*st, seen);
  });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, *first);  // prepared once for this connection
  EXPECT_EQ(again->second, 11);

  // Outside pool work, on a connection of one's own, a fresh statement.
  sql::Prepared own(other, first_row);
  EXPECT_TRUE(own->executeStep());
  EXPECT_EQ(own->getColumn(0).getInt(), 11);
}

// A log past SQLite's threshold is copied back into the database whether the
// commit does it or the background does.
TEST(SqlitePool, ALongWalIsCheckpointedInTheCommitOrInTheBackground) {
  // The same load runs twice in a fresh directory each time: once with checkpoint_in_background
  // false and once with it true.
  for (const bool background : {false, true}) {
    TempDir dir;
    const auto file = dir.path() / "a.db";
    auto pool = open_pool(file, {.checkpoint_in_background = background});
    ASSERT_TRUE(pool.with([](SQLite::Database& db) {
      db.exec("CREATE TABLE t (x BLOB)");
      // 1100 rows of 4000-byte blobs in one transaction write more than the 1000 pages that
      // SQLite's automatic checkpoint waits for by default.
      sql::immediate_transaction(db, [&] {
        SQLite::Statement insert(db, "INSERT INTO t VALUES (zeroblob(4000))");
        for (int i = 0; i < 1100; ++i) {  // a page each
          insert.exec();
          // reset lets the same prepared insert run again.
          insert.reset();
        }
      });
    }));
    int copied = 0;
    // Polls up to 200 times at 20ms, about 4s in all, and stops at the first nonzero count, which
    // leaves time for a checkpoint done in the background.
    for (int i = 0; i < 200 && copied == 0; ++i) {
      copied = rows_checkpointed(file);
      if (copied == 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(copied, 0) << "background " << background;
  }
}

// A connection idle longer than idle_timeout, or older than max_lifetime, must be replaced. A TEMP
// table that only the old connection has makes the replacement visible.
TEST(SqlitePool, ConnectionsPastIdleTimeOrLifetimeAreReplaced) {
  struct Case {
    const char* name;
    sql::Options options;
  } cases[] = {
      {"idle", {.max_connections = 1, .idle_timeout = 400ms, .max_lifetime = std::nullopt}},
      {"lifetime", {.max_connections = 1, .idle_timeout = std::nullopt, .max_lifetime = 400ms}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // With one connection, each with reuses it until it is replaced.
    auto pool = open_pool(dir.path() / "a.db", c.options);
    // A temporary table lives only as long as its connection.
    ASSERT_TRUE(pool.with([](SQLite::Database& db) { db.exec("CREATE TEMP TABLE mark (x)"); }));
    auto has_mark = [&] {
      return *pool.with([](SQLite::Database& db) {
        return db.execAndGet("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'mark'").getInt() == 1;
      });
    };
    EXPECT_TRUE(has_mark()) << c.name;
    std::this_thread::sleep_for(450ms);
    // After 450ms the 400ms limit has passed in both cases, so the pool hands out a new connection
    // without the temp table.
    EXPECT_FALSE(has_mark()) << c.name;
  }
}

// parse_url accepts sqlite: URLs with absolute or relative paths, ?mode=ro, rw or rwc, :memory:,
// and a plain percent-encoded path. mode=ro sets read_only and mode=rw turns off
// create_if_missing.
TEST(SqliteUrl, ReadsTheConfiguredForms) {
  struct Case {
    const char* url;
    const char* path;
    bool read_only;
    bool create;
  } cases[] = {
      {"sqlite:///var/x.db", "/var/x.db", false, true},
      {"sqlite://data/x.db?mode=rwc", "data/x.db", false, true},
      {"sqlite://data/x.db?mode=ro", "data/x.db", true, true},
      {"sqlite://data/x.db?mode=rw", "data/x.db", false, false},
      {"sqlite:x.db", "x.db", false, true},
      {"sqlite::memory:", ":memory:", false, true},
      {"/plain/path%20with%20space.db", "/plain/path with space.db", false, true},
  };
  for (const auto& c : cases) {
    auto t = sql::parse_url(c.url);
    ASSERT_TRUE(t) << c.url << ": " << t.error().message;
    EXPECT_EQ(t->path, c.path) << c.url;
    EXPECT_EQ(t->options.read_only, c.read_only) << c.url;
    EXPECT_EQ(t->options.create_if_missing, c.create) << c.url;
  }
  // An unknown mode value, any other query key, an empty path and a bad percent escape all fail
  // with InvalidUrl.
  for (const char* bad : {"sqlite://x.db?mode=bogus", "sqlite://x.db?cache=shared", "sqlite://", "sqlite://%zz"}) {
    auto t = sql::parse_url(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().kind, sql::Error::Kind::InvalidUrl) << bad;
  }
}

// In-memory data lives in its connection, so the pool must keep it even with 1ms idle and lifetime
// limits; the 10ms sleep passes both limits.
TEST(SqliteUrl, InMemoryDatabaseKeepsItsDataAcrossCalls) {
  auto pool = sql::open_url("sqlite::memory:", {.idle_timeout = 1ms, .max_lifetime = 1ms});
  ASSERT_TRUE(pool) << pool.error().message;
  ASSERT_TRUE(pool->with([](SQLite::Database& db) { db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)"); }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count_rows(*pool), 1);
}
