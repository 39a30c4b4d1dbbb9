/*
 * Stores conversations and their messages in SQLite through a connection pool. connect() turns the
 * database URL into a file name, creates its folder, opens the pool and runs the schema
 * statements. Every other method hands a lambda to with_connection, which runs it on a blocking
 * thread with a pooled database. with_connection folds pool failures and the lambda's own error
 * text into ConversationError. add_message numbers messages per chat, and the read and discard
 * queries all cut a chat by those sequence numbers; read_rows turns their newest-first results
 * into oldest-first lists.
 */
#include "core/conversation/repository.h"

#include <sqlite3.h>
#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "core/conversation/models.h"
#include "core/utils/utf8.h"
#include "infra/async/blocking.h"
#include "infra/fs/home.h"
#include "infra/json/json.h"
#include "infra/log/log.h"

namespace vq_core::conversation {
namespace {

constexpr const char* kTarget = "vq_core::conversation::repository";

// initialize_schema runs these in order on every connect. The CREATE statements use IF NOT EXISTS,
// so repeating them on an existing database changes nothing.
constexpr std::array<const char*, 13> kSchema = {
    "CREATE TABLE IF NOT EXISTS agents ( agent_id TEXT PRIMARY KEY, human_user_id TEXT NOT NULL, org_id TEXT NOT NULL, "
    "app_id TEXT NOT NULL, agent_type TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at "
    "DATETIME DEFAULT CURRENT_TIMESTAMP, is_active INTEGER DEFAULT 1, config TEXT, metadata TEXT )",
    "CREATE INDEX IF NOT EXISTS idx_agents_human_user ON agents(human_user_id)",
    "CREATE INDEX IF NOT EXISTS idx_agents_org_human_user ON agents(org_id, human_user_id)",
    "CREATE INDEX IF NOT EXISTS idx_agents_app_id ON agents(app_id)",
    "CREATE TABLE IF NOT EXISTS conversations ( chat_id TEXT PRIMARY KEY, agent_id TEXT, org_id TEXT, app_id TEXT NOT "
    "NULL, human_user_id TEXT, agent_type TEXT, agent_engine TEXT, title TEXT, created_at DATETIME DEFAULT "
    "CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP, is_active INTEGER DEFAULT 1, metadata TEXT )",
    "ALTER TABLE conversations ADD COLUMN agent_engine TEXT",
    "CREATE INDEX IF NOT EXISTS idx_agent_id ON conversations(agent_id)",
    "CREATE INDEX IF NOT EXISTS idx_agent_chat ON conversations(agent_id, chat_id)",
    "CREATE INDEX IF NOT EXISTS idx_conversations_app_id ON conversations(app_id)",
    "CREATE TABLE IF NOT EXISTS conversation_messages ( message_id TEXT PRIMARY KEY, chat_id TEXT, session_id TEXT, "
    "app_id TEXT NOT NULL, message_type TEXT, role TEXT, content TEXT, display_content TEXT, raw_content TEXT, "
    "timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, sequence_number INTEGER, is_discarded INTEGER DEFAULT 0, metadata "
    "TEXT, FOREIGN KEY (chat_id) REFERENCES conversations(chat_id) )",
    "CREATE INDEX IF NOT EXISTS idx_chat_sequence ON conversation_messages(chat_id, sequence_number)",
    "CREATE INDEX IF NOT EXISTS idx_chat_session ON conversation_messages(chat_id, session_id)",
    "CREATE INDEX IF NOT EXISTS idx_messages_app_id ON conversation_messages(app_id)",
};
// Index in kSchema of the ALTER TABLE that adds agent_engine. It has to move with that statement
// if kSchema is reordered.
constexpr std::size_t kMigration = 5;

// read_message_row reads columns by position in this order: 0 to 6 are the required texts, 7
// display, 8 raw, 9 sequence number, 10 is_discarded, 11 metadata. The timestamp column is not
// selected, so read_message_row never sets a message's timestamp.
constexpr const char* kMessageColumns =
    "message_id, chat_id, session_id, app_id, message_type, role, content, display_content, raw_content, "
    "sequence_number, is_discarded, metadata";

// Names an SQLite storage-class code for error text. Any code other than the four listed,
// SQLITE_NULL included, reads as "NULL".
const char* storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// Error text for a column whose storage class differs from the one demanded. A demand of "String"
// is named as SQL TEXT, and any other demand as INTEGER.
std::string mismatch(int index, const char* demanded, int type) {
  return fmt::format("mismatched types; Rust type `{}` (as SQL type `{}`) is not compatible with SQL type `{}` "
                     "for column {}",
                     demanded, demanded == std::string_view("String") ? "TEXT" : "INTEGER", storage_class(type), index);
}

// A NULL column gives an empty optional, not an error. Any other non-TEXT class is an error, and
// so is text that fails UTF-8 validation.
std::expected<std::optional<std::string>, std::string> text_column(const SQLite::Statement& row, int index) {
  SQLite::Column column = row.getColumn(index);
  int type = column.getType();
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) return std::unexpected(mismatch(index, "String", type));
  // The text is copied by byte count, so it keeps any zero bytes inside it instead of ending at
  // the first one.
  std::string text(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
  if (!utils::is_valid_utf8(text))
    return std::unexpected(fmt::format("error occurred while decoding column {}: invalid utf-8 sequence", index));
  return text;
}

std::expected<std::int64_t, std::string> integer_column(const SQLite::Statement& row, int index) {
  SQLite::Column column = row.getColumn(index);
  int type = column.getType();
  // NULL reads as 0, so a NULL is_discarded counts as not discarded.
  if (type == SQLITE_NULL) return 0;
  if (type != SQLITE_INTEGER) return std::unexpected(mismatch(index, "i64", type));
  return column.getInt64();
}

// Binding with only an index binds SQL NULL, so an empty optional is stored as NULL rather than as
// an empty string.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
  if (value) statement.bind(index, *value);
  else statement.bind(index);
}

// Stops at the first row that fails to read and returns that row's error, dropping the rows
// already read. Both queries that use this order by sequence_number DESC, so that LIMIT keeps the
// newest rows. For example, rows arriving as 10, 9, 8 come out as 8, 9, 10.
std::expected<std::vector<ConversationMessage>, std::string> read_rows(SQLite::Statement& statement) {
  std::vector<ConversationMessage> rows;
  while (statement.executeStep()) {
    auto row = read_message_row(statement);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  std::reverse(rows.begin(), rows.end());  // newest first from the query, oldest first out
  return rows;
}

// Builds the error text as "context: cause".
ConversationError error_with_context(std::string context, const std::string& cause) {
  return ConversationError{context + ": " + cause};
}

}  // namespace

// A NULL in any of the first seven columns becomes an empty string. A NULL display or raw content
// stays absent.
std::expected<ConversationMessage, std::string> read_message_row(const SQLite::Statement& row) {
  ConversationMessage message;
  std::string* required[] = {&message.message_id, &message.chat_id,      &message.session_id, &message.app_id,
                             &message.message_type, &message.role, &message.content};
  for (int i = 0; i < 7; ++i) {
    auto text = text_column(row, i);
    if (!text) return std::unexpected(text.error());
    *required[i] = text->value_or("");
  }
  auto display = text_column(row, 7);
  if (!display) return std::unexpected(display.error());
  message.display_content = *display;
  auto raw = text_column(row, 8);
  if (!raw) return std::unexpected(raw.error());
  message.raw_content = *raw;
  // A NULL sequence number becomes 0.
  if (row.getColumn(9).isNull()) {
    message.sequence_number = 0;
  } else {
    auto sequence = integer_column(row, 9);
    if (!sequence) return std::unexpected(sequence.error());
    message.sequence_number = *sequence;
  }
  auto discarded = integer_column(row, 10);
  if (!discarded) return std::unexpected(discarded.error());
  message.is_discarded = *discarded != 0;
  auto metadata = text_column(row, 11);
  if (!metadata) return std::unexpected(metadata.error());
  if (*metadata) {
    auto parsed = vq_infra::json::parse(**metadata);
    if (parsed) message.metadata = std::move(*parsed);  // unreadable metadata is left out
  }
  return message;
}

template <typename F>
auto SqliteConversationRepository::with_connection(F work)
    -> Result<typename std::invoke_result_t<F&, SQLite::Database&>::value_type> {
  // Not a coroutine itself: GCC 12 mishandles non-trivial temporaries inside
  // co_await expressions, so callers pass lambdas that capture by reference
  // and the owning lambda below is built in an ordinary call.
  using Value = typename std::invoke_result_t<F&, SQLite::Database&>::value_type;
  // The pool and `work` are captured by the blocking task itself, so the task doesn't reach pool_
  // through this object while it runs.
  auto pool = pool_;
  return vq_infra::blocking([pool, work = std::move(work)]() mutable -> std::expected<Value, ConversationError> {
    auto outcome = pool.with(work);  // a throw inside `work` arrives as a pool error
    // There are two failure layers: the pool's own failure, which includes a throw from `work`,
    // and the string error that `work` returns. Both become a ConversationError carrying their
    // text unchanged.
    if (!outcome) return std::unexpected(ConversationError{outcome.error().message});
    auto& result = *outcome;
    if (!result) return std::unexpected(ConversationError{result.error()});
    // For a void Value, an empty expected is success.
    if constexpr (std::is_void_v<Value>) return {};
    else return std::move(*result);
  });
}

// Returns the exception text of the first failing statement, apart from the migration. Statements
// run before it are not undone.
std::expected<void, std::string> SqliteConversationRepository::initialize_schema(SQLite::Database& db) {
  VQ_INFO(kTarget, "Creating database schema...");
  for (std::size_t i = 0; i < kSchema.size(); ++i) {
    try {
      db.exec(kSchema[i]);
    } catch (const std::exception& e) {
      // This also happens on a fresh database, because the CREATE above already defines
      // agent_engine. Any error from this statement is skipped, not only a duplicate column.
      if (i == kMigration) continue;  // the column exists already
      return std::unexpected(std::string(e.what()));
    }
  }
  VQ_INFO(kTarget, "Database schema initialized successfully");
  return {};
}

SqliteConversationRepository::Result<std::shared_ptr<SqliteConversationRepository>>
SqliteConversationRepository::connect(std::string url) {
  VQ_INFO(kTarget, "Initializing SQLite repository: {}", vq_infra::log::redact_url(url));
  std::string prefix;
  for (const char* candidate : {"sqlite:///", "sqlite://"}) {
    if (url.starts_with(candidate)) {
      prefix = candidate;
      break;
    }
  }
  // Another scheme (a MySQL URL from the configuration) would otherwise be
  // taken for a file name, folders and credentials included.
  if (prefix.empty() && url.find("://") != std::string::npos)
    co_return std::unexpected(ConversationError{"Failed to connect to SQLite database: not a SQLite URL"});
  // expanded is only logged; the file name is built from path.
  std::string path = vq_infra::fs::expand_tilde(url.substr(prefix.size()), vq_infra::fs::HomeRule::Variable);
  std::string expanded = prefix + path;
  VQ_INFO(kTarget, "Expanded database path: {} -> {}", vq_infra::log::redact_url(url),
          vq_infra::log::redact_url(expanded));
  // Connection options ("?mode=rwc") and credentials ("user:password@",
  // meaningless for a file) are not part of the file name.
  std::string file = path.substr(0, path.find('?'));
  if (auto at = file.find('@'); at != std::string::npos && at < file.find('/')) file.erase(0, at + 1);
  if (prefix == "sqlite:///" && !file.starts_with("/")) file = "/" + file;

  // file lives in the coroutine frame, which persists while the awaited task runs, so the
  // by-reference capture stays valid.
  co_return co_await vq_infra::blocking(
      [&file]() -> std::expected<std::shared_ptr<SqliteConversationRepository>, ConversationError> {
        std::filesystem::path parent = std::filesystem::path(file).parent_path();
        // An in-memory database or a bare file name needs no directory.
        if (!parent.empty() && file != ":memory:") {
          std::error_code ec;
          std::filesystem::create_directories(parent, ec);  // server-owned: the configured database
          if (ec) return std::unexpected(error_with_context("Failed to create directory: " + parent.string(), ec.message()));
          VQ_DEBUG(kTarget, "Ensured parent directory exists: {}", parent.string());
        }
        // The schema runs on a pooled connection before the repository exists, so a schema failure
        // yields an error and no repository.
        auto pool = vq_infra::sqlite::Pool::open(file);
        if (!pool) return std::unexpected(error_with_context("Failed to connect to SQLite database", pool.error().message));
        auto schema = pool->with([](SQLite::Database& db) { return initialize_schema(db); });
        if (!schema) return std::unexpected(error_with_context("Failed to connect to SQLite database", schema.error().message));
        // A pool failure, such as a throw from a statement, is reported above with context. A
        // failing statement reported by initialize_schema is passed on as its own text.
        if (!*schema) return std::unexpected(ConversationError{schema->error()});
        return std::make_shared<SqliteConversationRepository>(std::move(*pool));
      });
}

SqliteConversationRepository::Result<ConversationMessage> SqliteConversationRepository::add_message(NewMessage fields) {
  // The message id is a fresh random UUID. The timestamp is set only on the returned message: the
  // INSERT omits that column, so the stored row gets the CURRENT_TIMESTAMP default.
  ConversationMessage message{.message_id = PlanningDecision::new_plan_id(),
                              .chat_id = std::move(fields.chat_id),
                              .session_id = std::move(fields.session_id),
                              .app_id = std::move(fields.app_id),
                              .message_type = std::move(fields.message_type),
                              .role = std::move(fields.role),
                              .content = std::move(fields.content),
                              .display_content = std::move(fields.display_content),
                              .raw_content = std::move(fields.raw_content),
                              .timestamp = now_utc()};
  VQ_DEBUG(kTarget, "Adding message to conversation: {}", message.chat_id);
  co_return co_await with_connection([&message](SQLite::Database& db)
                                         -> std::expected<ConversationMessage, std::string> {
    // One write transaction around reading the highest number and inserting,
    // so two concurrent adds to a chat never share a sequence number.
    db.exec("BEGIN IMMEDIATE");
    try {
      SQLite::Statement max(db, "SELECT MAX(sequence_number) FROM conversation_messages WHERE chat_id = ?");
      max.bind(1, message.chat_id);
      std::int64_t next = 1;
      // An empty chat starts at 1. Otherwise the next number is the highest existing one plus one,
      // discarded rows included, so rows 1 to 4 give 5.
      if (max.executeStep() && !max.getColumn(0).isNull()) next = max.getColumn(0).getInt64() + 1;
      message.sequence_number = next;
      SQLite::Statement insert(
          db,
          "INSERT INTO conversation_messages (message_id, chat_id, session_id, app_id, message_type, role, content, "
          "display_content, raw_content, sequence_number, is_discarded, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?, ?, ?)");
      insert.bind(1, message.message_id);
      insert.bind(2, message.chat_id);
      insert.bind(3, message.session_id);
      insert.bind(4, message.app_id);
      insert.bind(5, message.message_type);
      insert.bind(6, message.role);
      insert.bind(7, message.content);
      bind_optional(insert, 8, message.display_content);
      bind_optional(insert, 9, message.raw_content);
      insert.bind(10, next);
      // A new message is stored live (is_discarded 0) with NULL metadata.
      insert.bind(11, 0);
      insert.bind(12);
      insert.exec();
      db.exec("COMMIT");
    } catch (...) {
      // Rolling back releases the write lock. The rethrow then reaches the pool, which reports it
      // as an error.
      db.exec("ROLLBACK");
      throw;
    }
    return message;
  });
}

SqliteConversationRepository::Result<std::vector<ConversationMessage>>
SqliteConversationRepository::get_recent_messages(std::string chat_id, std::int64_t limit) {
  // Returns up to `limit` of the chat's newest non-discarded messages, oldest first. SQLite treats
  // a negative LIMIT as no bound.
  auto rows = co_await with_connection(
      [&chat_id, limit](SQLite::Database& db) -> std::expected<std::vector<ConversationMessage>, std::string> {
        SQLite::Statement query(db, fmt::format("SELECT {} FROM conversation_messages WHERE chat_id = ? AND "
                                                "is_discarded = 0 ORDER BY sequence_number DESC LIMIT ?",
                                                kMessageColumns));
        query.bind(1, chat_id);
        query.bind(2, static_cast<std::int64_t>(limit));
        return read_rows(query);
      });
  if (rows) VQ_DEBUG(kTarget, "Retrieved {} messages for chat_id={}", rows->size(), chat_id);
  co_return rows;
}

SqliteConversationRepository::Result<std::vector<ConversationMessage>>
SqliteConversationRepository::get_messages_before_session(std::string chat_id, std::string session_id,
                                                          std::int64_t limit) {
  VQ_DEBUG(kTarget, "Getting messages before session: chat_id={}, session_id={}, limit={}", chat_id, session_id, limit);
  co_return co_await with_connection(
      [&](SQLite::Database& db) -> std::expected<std::vector<ConversationMessage>, std::string> {
        // The session's first sequence number marks the cut. An unknown session gives an empty
        // list, not an error.
        SQLite::Statement first(db,
                                "SELECT MIN(sequence_number) FROM conversation_messages WHERE chat_id = ? AND "
                                "session_id = ?");
        first.bind(1, chat_id);
        first.bind(2, session_id);
        if (!first.executeStep() || first.getColumn(0).isNull()) {
          VQ_DEBUG(kTarget, "Session {} not found in chat {}, returning empty result", session_id, chat_id);
          return std::vector<ConversationMessage>{};
        }
        std::int64_t start = first.getColumn(0).getInt64();
        // Selects rows strictly before the cut and skips discarded ones. For a session starting at
        // 7 with limit 3, live rows 4, 5 and 6 are returned, in that order.
        SQLite::Statement query(db, fmt::format("SELECT {} FROM conversation_messages WHERE chat_id = ? AND "
                                                "sequence_number < ? AND is_discarded = 0 ORDER BY sequence_number "
                                                "DESC LIMIT ?",
                                                kMessageColumns));
        query.bind(1, chat_id);
        query.bind(2, static_cast<std::int64_t>(start));
        query.bind(3, static_cast<std::int64_t>(limit));
        auto rows = read_rows(query);
        if (rows)
          VQ_DEBUG(kTarget, "Retrieved {} messages before session {} in chat {}", rows->size(), session_id, chat_id);
        return rows;
      });
}

SqliteConversationRepository::Result<std::uint64_t> SqliteConversationRepository::mark_sessions_discarded(
    std::string chat_id, std::string session_id) {
  VQ_DEBUG(kTarget, "Marking sessions as discarded from session {} in chat {}", session_id, chat_id);
  co_return co_await with_connection([&](SQLite::Database& db) -> std::expected<std::uint64_t, std::string> {
    // The cut is made at the session's first sequence number: rows of an
    // earlier session written within the same second stay live.
    SQLite::Statement first(db,
                            "SELECT MIN(sequence_number) FROM conversation_messages WHERE chat_id = ? AND "
                            "session_id = ?");
    first.bind(1, chat_id);
    first.bind(2, session_id);
    // An unknown session changes nothing and reports 0.
    if (!first.executeStep() || first.getColumn(0).isNull()) return 0;
    std::int64_t start = first.getColumn(0).getInt64();
    // Discards everything from the session's first row to the end of the chat, later sessions
    // included. Rows that were already discarded match again and are counted.
    SQLite::Statement update(db,
                             "UPDATE conversation_messages SET is_discarded = 1 WHERE chat_id = ? AND "
                             "sequence_number >= ?");
    update.bind(1, chat_id);
    update.bind(2, static_cast<std::int64_t>(start));
    // exec returns how many rows the UPDATE changed.
    return static_cast<std::uint64_t>(update.exec());
  });
}

SqliteConversationRepository::Result<std::optional<std::string>>
SqliteConversationRepository::find_session_after_timestamp(std::string chat_id, std::string timestamp_text) {
  co_return co_await with_connection([&](SQLite::Database& db) -> std::expected<std::optional<std::string>, std::string> {
    // Picks the first row in sequence order whose stored timestamp is not less than the given
    // text, compared as SQLite compares the stored values.
    SQLite::Statement query(db,
                            "SELECT session_id FROM conversation_messages WHERE chat_id = ? AND timestamp >= ? ORDER "
                            "BY sequence_number ASC LIMIT 1");
    query.bind(1, chat_id);
    query.bind(2, timestamp_text);
    // No matching row gives an empty optional.
    if (!query.executeStep()) return std::nullopt;
    auto session = text_column(query, 0);
    if (!session) return std::unexpected(session.error());
    // A matching row with a NULL session_id gives "", so a found row always yields a value.
    return session->value_or("");
  });
}

SqliteConversationRepository::Result<void> SqliteConversationRepository::create_conversation(ConversationRecord record) {
  // A repeated chat_id violates the primary key. The throw from exec reaches the caller as an
  // error.
  co_return co_await with_connection([&](SQLite::Database& db) -> std::expected<void, std::string> {
    SQLite::Statement insert(db,
                             "INSERT INTO conversations (chat_id, agent_id, org_id, app_id, human_user_id, "
                             "agent_type, agent_engine, title, is_active, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                             "?, ?)");
    insert.bind(1, record.chat_id);
    bind_optional(insert, 2, record.agent_id);
    bind_optional(insert, 3, record.org_id);
    // app_id is NOT NULL in the table, so a missing one is stored as "default_app".
    insert.bind(4, record.app_id.value_or("default_app"));
    bind_optional(insert, 5, record.human_user_id);
    bind_optional(insert, 6, record.agent_type);
    bind_optional(insert, 7, record.agent_engine);
    bind_optional(insert, 8, record.title);
    // created_at and updated_at are left to their column defaults.
    insert.bind(9, record.is_active ? 1 : 0);
    // Metadata is stored as JSON text when present, and as NULL otherwise.
    bind_optional(insert, 10, record.metadata ? std::optional<std::string>(vq_infra::json::to_string(*record.metadata)) : std::nullopt);
    insert.exec();
    return {};
  });
}

}  // namespace vq_core::conversation
