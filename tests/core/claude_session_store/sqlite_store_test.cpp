// What only the SQLite back end has: its database path, its numbering and
// the choice of back end from the environment.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "core/claude_session_store/file_store.h"
#include "core/claude_session_store/sqlite_store.h"
#include "core/claude_session_store/run_store.h"
#include "support/scoped_cwd.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vq_core::claude_session_store {
namespace {

namespace fs = std::filesystem;

using testing::run;

TEST(SqliteStorePath, DotDbNamesTheFileExactlyAnythingElseAFolder) {
  struct Case {
    std::string configured;
    std::string database;
  };
  // Only a lowercase .db extension names the database file itself, so store.DB is a folder. A path
  // with or without trailing slashes, even doubled ones, gets claude_sessions.db inside it.
  for (const Case& c : {Case{"data/", "data/claude_sessions.db"}, Case{"data//", "data/claude_sessions.db"},
                        Case{"data/store.db", "data/store.db"}, Case{"data/store.DB", "data/store.DB/claude_sessions.db"},
                        Case{"data", "data/claude_sessions.db"}}) {
    // Compared as fs::path values, so "data//" must come out exactly as data/claude_sessions.db.
    EXPECT_EQ(SqliteClaudeSessionStore::database_path(c.configured), fs::path(c.database)) << c.configured;
  }
}

TEST(SqliteStore, PositionsAreSeqNumbersWithoutGaps) {
  vq_test::TempDir dir;
  auto store = std::move(*SqliteClaudeSessionStore::open((dir.path() / "s.db").string()));
  // Five records take seq 0 to 4. Truncating to 2 deletes seq 2 to 4, so the next append must take
  // seq 2 and leave no gap.
  for (int i = 0; i < 5; ++i) run(store->append_session_record("k", SessionRecord{"s" + std::to_string(i), "c"})).value();
  run(store->truncate_session_chain("k", 2)).value();
  run(store->append_session_record("k", SessionRecord{"new", "c"})).value();
  // Opens the same file directly to see the rows as stored.
  SQLite::Database db((dir.path() / "s.db").string(), SQLite::OPEN_READWRITE);
  SQLite::Statement rows(db, "SELECT seq, claude_session_id FROM claude_session_chain WHERE storage_key = 'k' ORDER BY seq");
  std::vector<std::pair<int, std::string>> seen;
  while (rows.executeStep()) seen.emplace_back(rows.getColumn(0).getInt(), rows.getColumn(1).getString());
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{0, "s0"}, {1, "s1"}, {2, "new"}}));
  // A row another program wrote without a time reads back without one.
  db.exec("INSERT INTO claude_session_chain (storage_key, seq, claude_session_id) VALUES ('other', 0, 'x')");
  auto chain = run(store->get_session_chain("other")).value();
  ASSERT_EQ(chain.size(), 1u);
  // The missing client id reads back as an empty string, and the missing time as absent.
  EXPECT_EQ(chain[0], (SessionRecord{"x", "", std::nullopt, std::nullopt}));
}

TEST(StoreSelection, TheEnvironmentChoosesTheBackEndAndTheDefaultsNeverCollide) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> path;
    std::string expect;  // "file:<sessions file>", "sqlite:<database>", or an error text
  };
  // The type is matched without regard to case, and json is accepted as another name for file. A
  // path for the file back end may be a folder or a file name. With no path, both back ends
  // default under project_database, with different file names.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, "file:project_database/claude_sessions.json"},
      {"JSON", "data/x", "file:data/x/claude_sessions.json"},
      {"file", "data/s.json", "file:data/s.json"},
      {"SQLite", std::nullopt, "sqlite:project_database/claude_sessions.db"},
      {"sqlite", "data/", "sqlite:data/claude_sessions.db"},
      {"sql", std::nullopt, "Unknown Claude session store type: sql. Use: file, json, sqlite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    vq_test::TempDir dir;
    // Each case runs with a fresh temporary folder as the working directory, so the relative
    // default paths land there.
    vq_test::ScopedCwd cwd(dir.path());
    vq_test::ScopedEnv env;
    if (c.type) env.set("CLAUDE_SESSION_STORE_TYPE", *c.type);
    else env.unset("CLAUDE_SESSION_STORE_TYPE");
    if (c.path) env.set("CLAUDE_SESSION_STORE_PATH", *c.path);
    else env.unset("CLAUDE_SESSION_STORE_PATH");
    auto store = create_claude_session_store();
    if (c.expect.starts_with("file:")) {
      ASSERT_TRUE(store.has_value());
      auto* file = dynamic_cast<FileClaudeSessionStore*>(store->get());
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->sessions_path(), fs::path(c.expect.substr(5)));
    } else if (c.expect.starts_with("sqlite:")) {
      ASSERT_TRUE(store.has_value()) << store.error().display();
      ASSERT_NE(dynamic_cast<SqliteClaudeSessionStore*>(store->get()), nullptr);
      // For SQLite, creating the store already creates the database file.
      EXPECT_TRUE(fs::is_regular_file(c.expect.substr(7)));
    } else {
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error().message, c.expect);
    }
  }
  // The two back ends with their default paths side by side: each keeps its
  // own files, and the JSON store still works after the SQLite one ran.
  vq_test::TempDir dir;
  vq_test::ScopedCwd cwd(dir.path());
  vq_test::ScopedEnv env;
  env.unset("CLAUDE_SESSION_STORE_PATH");
  env.set("CLAUDE_SESSION_STORE_TYPE", "sqlite");
  auto sqlite = create_claude_session_store();
  ASSERT_TRUE(sqlite.has_value());
  run((*sqlite)->append_session_record("k", SessionRecord{"from-sqlite", "c"})).value();
  // Switching to file with the path still unset gives the JSON store its own default file beside
  // the database.
  env.set("CLAUDE_SESSION_STORE_TYPE", "file");
  auto file = create_claude_session_store();
  ASSERT_TRUE(file.has_value());
  auto appended = run((*file)->append_session_record("k", SessionRecord{"from-file", "c"}));
  EXPECT_TRUE(appended.has_value()) << appended.error().display();
  EXPECT_TRUE(fs::is_regular_file("project_database/claude_sessions.json"));
  // The SQLite store still reads its own record after the JSON store's write.
  EXPECT_EQ(run((*sqlite)->get_session("k")).value(), "from-sqlite");
}

}  // namespace
}  // namespace vq_core::claude_session_store
