/*
 * Keeps the same session data in a SQLite database with a legacy mapping table, a chain table
 * keyed by storage key and seq, and a checkpoint table. open creates the tables and copies any
 * mapping entry without a chain into a one-record chain. Every operation is a lambda passed to
 * run, which awaits the pool and turns SQLite errors into StoreError. get_session reads only the
 * chain table, so an id written later by set_session is not returned until a later open migrates
 * it, and only if the key still has no chain.
 */
#include "core/claude_session_store/sqlite_store.h"

#include <SQLiteCpp/Statement.h>

#include "infra/log/log.h"

namespace vq_core::claude_session_store {
namespace {

namespace fs = std::filesystem;
using vq_infra::sqlite::Error;
constexpr const char* kTarget = "vq_core::claude_session_store::sqlite_store";

// In the chain table, (storage_key, seq) is the primary key. A NULL checkpoint_uuid or created_at
// stands for an absent value.
constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS claude_session_mapping ( storage_key TEXT PRIMARY KEY, claude_session_id TEXT NOT "
    "NULL, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP )",
    "CREATE TABLE IF NOT EXISTS claude_session_chain ( storage_key TEXT NOT NULL, seq INTEGER NOT NULL, "
    "claude_session_id TEXT NOT NULL, client_session_id TEXT NOT NULL DEFAULT '', checkpoint_uuid TEXT, created_at "
    "TEXT, PRIMARY KEY (storage_key, seq) )",
    "CREATE TABLE IF NOT EXISTS claude_checkpoints ( checkpoint_key TEXT PRIMARY KEY, checkpoint_uuid TEXT NOT NULL )",
};

// NULL becomes nullopt, so an absent checkpoint or time reads back as absent rather than as an
// empty string.
std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// Binding without a value stores NULL, the counterpart of optional_text.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
  if (value) statement.bind(index, *value);
  else statement.bind(index);
}

// The LIKE pattern of "<chat id>:" followed by anything, with the chat id's
// own wildcards taken literally.
std::string prefix_pattern(std::string_view chat_id) {
  // Each '%', '_' and '\' gets a backslash to match ESCAPE '\\' in the query. For example, chat
  // "a_b" becomes "a\_b:%".
  std::string pattern;
  for (char c : chat_id) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + ":%";
}

// Legacy mapping entries without a chain become one-record chains.
std::expected<void, Error> migrate(SQLite::Database& db) {
  SQLite::Statement select(db,
                           "SELECT m.storage_key, m.claude_session_id FROM claude_session_mapping m WHERE NOT EXISTS "
                           "( SELECT 1 FROM claude_session_chain c WHERE c.storage_key = m.storage_key )");
  // All rows are collected before any insert, so the chain table is not written while the select
  // is still stepping.
  std::vector<std::pair<std::string, std::string>> rows;
  while (select.executeStep()) rows.emplace_back(select.getColumn(0).getString(), select.getColumn(1).getString());
  std::size_t migrated = 0;
  for (const auto& [key, session] : rows) {
    // Each migrated key gets seq 0, an empty client session id, no checkpoint and the migration
    // time. That key then has a chain, so later opens skip it.
    SQLite::Statement insert(db,
                             "INSERT INTO claude_session_chain (storage_key, seq, claude_session_id, "
                             "client_session_id, created_at) VALUES (?1, 0, ?2, '', ?3)");
    insert.bind(1, key);
    insert.bind(2, session);
    insert.bind(3, created_at_now());
    insert.exec();
    ++migrated;
  }
  if (migrated > 0) VQ_INFO(kTarget, "Migrated {} sessions from legacy table to chain table", migrated);
  return {};
}

// Only the SQLite message is kept, and the detail is left empty.
StoreError from_sqlite(const Error& error) { return StoreError{error.message, ""}; }

}  // namespace

fs::path SqliteClaudeSessionStore::database_path(const std::string& configured) {
  // A configured value ending in ".db" is the file itself. Otherwise it is a folder, with trailing
  // slashes dropped. For example, "data/" becomes "data/claude_sessions.db".
  if (configured.ends_with(".db")) return configured;
  std::string folder = configured;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder + "/claude_sessions.db";
}

std::expected<std::unique_ptr<SqliteClaudeSessionStore>, StoreError> SqliteClaudeSessionStore::open(
    const std::string& configured) {
  const fs::path path = database_path(configured);
  if (const fs::path folder = path.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);  // server-owned: the configured session store
    if (ec) return std::unexpected(StoreError{"Failed to create directory: " + folder.string(), ec.message()});
  }
  vq_infra::sqlite::Options options;
  // With one connection, append_session_record's read of the highest seq and its insert are not
  // interleaved with this pool's other statements. The busy timeout makes a locked database wait
  // up to 5000 ms.
  options.max_connections = 1;
  options.foreign_keys = false;
  options.busy_timeout = std::chrono::milliseconds(5000);
  options.idle_timeout = std::nullopt;
  options.max_lifetime = std::nullopt;
  auto pool = vq_infra::sqlite::Pool::open(path.string(), options);
  if (!pool) return std::unexpected(StoreError{"Failed to open SQLite database: " + path.string(), pool.error().message});
  // Table creation and migration run once, at open, before any operation can use the store.
  auto ready = pool->with([](SQLite::Database& db) -> std::expected<void, Error> {
    for (const char* statement : kCreateTables) db.exec(statement);
    return migrate(db);
  });
  if (!ready) return std::unexpected(from_sqlite(ready.error()));
  return std::unique_ptr<SqliteClaudeSessionStore>(new SqliteClaudeSessionStore(std::move(*pool)));
}

template <class F>
auto SqliteClaudeSessionStore::run(F work)
    -> StoreResult<typename std::invoke_result_t<F&, SQLite::Database&>::value_type> {
  auto done = co_await pool_.run(std::move(work));
  if (!done) co_return std::unexpected(from_sqlite(done.error()));
  // A void result has no value to move, so an empty success is built instead.
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
    co_return std::expected<void, StoreError>{};
  } else {
    co_return std::move(*done);
  }
}

StoreResult<std::optional<std::string>> SqliteClaudeSessionStore::get_session(std::string storage_key) {
  auto work = [key = std::move(storage_key)](SQLite::Database& db)
                             -> std::expected<std::optional<std::string>, Error> {
    // Only the newest chain record, the one with the highest seq, counts.
    SQLite::Statement select(
        db, "SELECT claude_session_id FROM claude_session_chain WHERE storage_key = ? ORDER BY seq DESC LIMIT 1");
    select.bind(1, key);
    if (!select.executeStep()) return std::nullopt;
    return select.getColumn(0).getString();
  };
  co_return co_await run(std::move(work));
}

StoreResult<void> SqliteClaudeSessionStore::set_session(std::string storage_key, std::string claude_session_id) {
  auto work = [key = std::move(storage_key), id = std::move(claude_session_id)](
                             SQLite::Database& db) -> std::expected<void, Error> {
    // INSERT OR REPLACE overwrites an existing key by replacing its row, which sets updated_at
    // again from its default.
    SQLite::Statement insert(
        db, "INSERT OR REPLACE INTO claude_session_mapping (storage_key, claude_session_id) VALUES (?1, ?2)");
    insert.bind(1, key);
    insert.bind(2, id);
    insert.exec();
    return {};
  };
  co_return co_await run(std::move(work));
}

StoreResult<void> SqliteClaudeSessionStore::remove_session(std::string storage_key) {
  // The key is copied because storage_key is needed afterwards as the chat id. Checkpoints are
  // removed in a separate run, and only if both deletes succeeded.
  auto work = [key = storage_key](SQLite::Database& db) -> std::expected<void, Error> {
    for (const char* sql :
         {"DELETE FROM claude_session_mapping WHERE storage_key = ?", "DELETE FROM claude_session_chain WHERE storage_key = ?"}) {
      SQLite::Statement remove(db, sql);
      remove.bind(1, key);
      remove.exec();
    }
    return {};
  };
  auto removed = co_await run(std::move(work));
  if (!removed) co_return removed;
  co_return co_await delete_checkpoints_for_chat(std::move(storage_key));
}

StoreResult<std::vector<SessionRecord>> SqliteClaudeSessionStore::get_session_chain(std::string storage_key) {
  auto work = [key = std::move(storage_key)](SQLite::Database& db)
                             -> std::expected<std::vector<SessionRecord>, Error> {
    // Ordering by seq gives append order, the order the file store keeps too.
    SQLite::Statement select(db,
                             "SELECT claude_session_id, client_session_id, checkpoint_uuid, created_at FROM "
                             "claude_session_chain WHERE storage_key = ? ORDER BY seq ASC");
    select.bind(1, key);
    std::vector<SessionRecord> chain;
    while (select.executeStep()) {
      chain.push_back(SessionRecord{select.getColumn(0).getString(), select.getColumn(1).getString(),
                                    optional_text(select.getColumn(2)), optional_text(select.getColumn(3))});
    }
    return chain;
  };
  co_return co_await run(std::move(work));
}

StoreResult<void> SqliteClaudeSessionStore::append_session_record(std::string storage_key, SessionRecord record) {
  if (!record.created_at) record.created_at = created_at_now();
  auto work = [key = std::move(storage_key), record = std::move(record)](
                             SQLite::Database& db) -> std::expected<void, Error> {
    // The next seq is one past the key's highest, or 0 for a new key through COALESCE(-1) + 1. For
    // example, seqs 0, 1 and 2 give 3.
    SQLite::Statement next(db, "SELECT COALESCE(MAX(seq), -1) + 1 FROM claude_session_chain WHERE storage_key = ?");
    next.bind(1, key);
    next.executeStep();
    const std::int64_t seq = next.getColumn(0).getInt64();
    SQLite::Statement insert(db,
                             "INSERT INTO claude_session_chain (storage_key, seq, claude_session_id, "
                             "client_session_id, checkpoint_uuid, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind(1, key);
    insert.bind(2, seq);
    insert.bind(3, record.claude_session_id);
    insert.bind(4, record.client_session_id);
    bind_optional(insert, 5, record.checkpoint_uuid);
    bind_optional(insert, 6, record.created_at);
    insert.exec();
    return {};
  };
  co_return co_await run(std::move(work));
}

StoreResult<void> SqliteClaudeSessionStore::truncate_session_chain(std::string storage_key, std::uint64_t from_index) {
  auto work = [key = std::move(storage_key), from_index](SQLite::Database& db) -> std::expected<void, Error> {
    // Because seqs start at 0 and only ever grow by one, deleting seq >= from_index keeps the
    // first from_index records. A later append then reuses from_index, so seq stays equal to
    // position.
    SQLite::Statement remove(db, "DELETE FROM claude_session_chain WHERE storage_key = ? AND seq >= ?");
    remove.bind(1, key);
    remove.bind(2, static_cast<std::int64_t>(from_index));
    remove.exec();
    return {};
  };
  co_return co_await run(std::move(work));
}

StoreResult<void> SqliteClaudeSessionStore::clear_session_chain(std::string storage_key) {
  auto work = [key = std::move(storage_key)](SQLite::Database& db) -> std::expected<void, Error> {
    SQLite::Statement remove(db, "DELETE FROM claude_session_chain WHERE storage_key = ?");
    remove.bind(1, key);
    remove.exec();
    return {};
  };
  co_return co_await run(std::move(work));
}

StoreResult<void> SqliteClaudeSessionStore::set_checkpoint(std::string chat_id, std::string client_session_id,
                                                           std::string checkpoint_uuid) {
  auto work = [key = checkpoint_key(chat_id, client_session_id), uuid = std::move(checkpoint_uuid)](
                             SQLite::Database& db) -> std::expected<void, Error> {
    // One checkpoint per key: setting it again replaces the old uuid.
    SQLite::Statement insert(db,
                             "INSERT OR REPLACE INTO claude_checkpoints (checkpoint_key, checkpoint_uuid) VALUES (?1, ?2)");
    insert.bind(1, key);
    insert.bind(2, uuid);
    insert.exec();
    return {};
  };
  co_return co_await run(std::move(work));
}

StoreResult<std::optional<std::string>> SqliteClaudeSessionStore::get_checkpoint(std::string chat_id,
                                                                                std::string client_session_id) {
  auto work = [key = checkpoint_key(chat_id, client_session_id)](
                             SQLite::Database& db) -> std::expected<std::optional<std::string>, Error> {
    SQLite::Statement select(db, "SELECT checkpoint_uuid FROM claude_checkpoints WHERE checkpoint_key = ?");
    select.bind(1, key);
    if (!select.executeStep()) return std::nullopt;
    return select.getColumn(0).getString();
  };
  co_return co_await run(std::move(work));
}

StoreResult<void> SqliteClaudeSessionStore::delete_checkpoints_for_chat(std::string chat_id) {
  auto work = [chat_id = std::move(chat_id)](SQLite::Database& db) -> std::expected<void, Error> {
    // LIKE alone would let "%" or "_" in a chat id, or another letter case,
    // reach other chats; the escape and the exact prefix keep it to this chat.
    SQLite::Statement remove(db,
                             "DELETE FROM claude_checkpoints WHERE checkpoint_key LIKE ?1 ESCAPE '\\' AND "
                             "substr(checkpoint_key, 1, length(?2)) = ?2");
    // ?1 is the escaped LIKE pattern and ?2 the exact "<chat id>:" prefix, and a row must match
    // both. For example, chat "a_b" removes "a_b:x" but not "axb:x".
    remove.bind(1, prefix_pattern(chat_id));
    remove.bind(2, chat_id + ":");
    // exec returns the count of deleted rows, which only chooses the log level.
    const int deleted = remove.exec();
    if (deleted > 0) {
      VQ_INFO(kTarget, "delete_checkpoints_for_chat: key={}, deleted {} entries", chat_id, deleted);
    } else {
      VQ_DEBUG(kTarget, "delete_checkpoints_for_chat: key={}, no checkpoints found", chat_id);
    }
    return {};
  };
  co_return co_await run(std::move(work));
}

}  // namespace vq_core::claude_session_store
