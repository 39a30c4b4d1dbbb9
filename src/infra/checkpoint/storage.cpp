/*
 * Keeps the checkpoint database: a SQLite connection pool per database file, the schema of the
 * file_operations and checkpoints tables, and coroutine methods that each run one unit of work on
 * a pool connection. Each method turns a sqlite error into a CheckpointError with a context
 * prefix. Each recorded file write becomes one row stamped in whole seconds. create_checkpoint
 * claims a session's unclaimed rows inside one immediate transaction. The restore-side queries
 * read and delete rows by time, newest first. shared() gives callers of one path the same storage
 * object for as long as some caller holds it and the path still names the same file.
 */
#include "infra/checkpoint/storage.h"

#include "infra/log/log.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>

namespace vq_infra::checkpoint {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "vq_infra::checkpoint::storage";

// Builds the message as context, then ": ", then the sqlite message, for example "Failed to insert
// checkpoint: <sqlite text>".
CheckpointError wrap(const char* context, const vq_infra::sqlite::Error& e) {
  return CheckpointError{std::string(context) + ": " + e.message};
}

// Moves a pool result into a checkpoint result. An error gets the context prefix; a void success
// becomes an empty success; any other success has its value moved out.
template <class T>
std::expected<T, CheckpointError> with_context(const char* context, std::expected<T, vq_infra::sqlite::Error> r) {
  if (!r) return std::unexpected(wrap(context, r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// SQL NULL becomes nullopt, so a missing hash or diff stays distinct from an empty string.
std::optional<std::string> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// Copies exactly getBytes() bytes, so binary content that holds zero bytes keeps its full length.
std::optional<std::string> opt_blob(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return std::string(static_cast<const char*>(c.getBlob()), static_cast<std::size_t>(c.getBytes()));
}

// Used for NOT NULL columns. A NULL throws instead of yielding empty text, so one malformed row
// aborts the whole query rather than producing a half-filled record.
std::string required_text(SQLite::Statement& q, const char* name) {
  const auto c = q.getColumn(name);
  if (c.isNull()) throw std::runtime_error(fmt::format("column {} is NULL", name));
  return c.getString();
}

FileOperation read_operation(SQLite::Statement& q) {
  FileOperation op;
  op.id = q.getColumn("id").getInt64();
  op.session_id = required_text(q, "session_id");
  op.checkpoint_id = opt_text(q.getColumn("checkpoint_id"));
  // Text that is not a known type reads back as Modify, through parse_operation_type.
  op.op_type = parse_operation_type(required_text(q, "op_type"));
  op.file_path = required_text(q, "file_path");
  op.timestamp = q.getColumn("timestamp").getDouble();
  op.source_type = required_text(q, "source_type");
  op.is_binary = q.getColumn("is_binary").getInt() != 0;
  op.old_content = opt_blob(q.getColumn("old_content"));
  op.new_content = opt_blob(q.getColumn("new_content"));
  op.content_diff = opt_text(q.getColumn("content_diff"));
  op.old_content_hash = opt_text(q.getColumn("old_content_hash"));
  op.new_content_hash = opt_text(q.getColumn("new_content_hash"));
  op.file_size = q.getColumn("file_size").getInt64();
  return op;
}

// The fields are given in the positional order of CheckpointRecord, so reordering that struct's
// members changes which column lands where.
CheckpointRecord read_checkpoint(SQLite::Statement& q) {
  return CheckpointRecord{required_text(q, "id"),          required_text(q, "session_id"),
                          q.getColumn("created_at").getDouble(), required_text(q, "description"),
                          q.getColumn("operation_count").getInt64(), q.getColumn("files_affected").getInt64(),
                          q.getColumn("total_size").getInt64()};
}

// The bind callback fills the statement's parameters. Rows are appended in the order the SQL
// returns them, so each caller's ORDER BY decides the order of the vector.
template <class Bind>
std::vector<FileOperation> query_operations(SQLite::Database& db, const char* sql, Bind bind) {
  SQLite::Statement q(db, sql);
  bind(q);
  std::vector<FileOperation> out;
  while (q.executeStep()) out.push_back(read_operation(q));
  return out;
}

// Reads only the first row. Every SQL passed in selects by primary key or uses LIMIT 1.
template <class Bind>
std::optional<CheckpointRecord> query_checkpoint(SQLite::Database& db, const char* sql, Bind bind) {
  SQLite::Statement q(db, sql);
  bind(q);
  if (!q.executeStep()) return std::nullopt;
  return read_checkpoint(q);
}

// nullopt binds SQL NULL. For blobs the raw bytes are bound with an explicit length so that zero
// bytes are kept; other values are bound as text.
void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& v, bool blob) {
  if (!v)
    q.bind(index);
  else if (blob)
    q.bind(index, v->data(), static_cast<int>(v->size()));
  else
    q.bind(index, *v);
}

// Truncates toward whole seconds, so a time of 12.9 s becomes 12.0. Several writes within one
// second therefore share a timestamp, and the queries below break such ties by id.
double now_whole_seconds() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Rows of equal time (whole seconds) keep the order they were written in.
constexpr const char* kOpsBySession =
    "SELECT * FROM file_operations WHERE session_id = ? ORDER BY timestamp ASC, id ASC";
// Pending rows are those no checkpoint has claimed yet, oldest first.
constexpr const char* kPendingOps =
    "SELECT * FROM file_operations WHERE session_id = ? AND checkpoint_id IS NULL ORDER BY timestamp ASC, id ASC";
// The comparison is strict, so rows stamped in the checkpoint's own second are excluded. Rows come
// newest first, so later writes are undone before earlier ones.
constexpr const char* kOpsAfterCheckpoint =
    "SELECT * FROM file_operations WHERE timestamp > ? ORDER BY timestamp DESC, id DESC";
// Unlike the checkpoint query, this one uses >=, so rows stamped in the given second itself are
// included.
constexpr const char* kOpsAfterTimestamp =
    "SELECT * FROM file_operations WHERE timestamp >= ? ORDER BY timestamp DESC, id DESC";
// Returns the most recent checkpoint created strictly before the given time, or none.
constexpr const char* kCheckpointBefore =
    "SELECT * FROM checkpoints WHERE created_at < ? ORDER BY created_at DESC LIMIT 1";

}  // namespace

// These strings are what the op_type column stores. A value outside the enum falls back to
// "modify".
const char* to_string(FileOperationType t) {
  switch (t) {
    case FileOperationType::Create: return "create";
    case FileOperationType::Modify: return "modify";
    case FileOperationType::Delete: return "delete";
  }
  return "modify";
}

// Anything other than "create" or "delete" maps to Modify, mirroring to_string's fallback.
FileOperationType parse_operation_type(const std::string& text) {
  if (text == "create") return FileOperationType::Create;
  if (text == "delete") return FileOperationType::Delete;
  return FileOperationType::Modify;
}

// Writes two lowercase hex digits per digest byte, so the 32-byte digest becomes 64 characters,
// which the reserve below matches.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

FileOperation FileOperation::make(std::string session_id, FileOperationType op_type, std::string file_path,
                                  bool is_binary, std::optional<std::string> old_content,
                                  std::optional<std::string> new_content, std::string source_type) {
  FileOperation op;
  op.session_id = std::move(session_id);
  op.op_type = op_type;
  op.file_path = std::move(file_path);
  // Uses the same whole-second clock as checkpoint creation, so the time comparisons between rows
  // and checkpoints line up.
  op.timestamp = now_whole_seconds();
  op.source_type = std::move(source_type);
  op.is_binary = is_binary;
  // Hashes are taken before the contents are moved into the row, because a moved-from string can
  // no longer be hashed.
  if (old_content) op.old_content_hash = sha256_hex(*old_content);
  if (new_content) op.new_content_hash = sha256_hex(*new_content);
  // The size comes from the new bytes when present, otherwise the old bytes, otherwise 0. A
  // 10-byte create gives 10, and a delete that holds only 7 old bytes gives 7.
  op.file_size = new_content ? static_cast<std::int64_t>(new_content->size())
                 : old_content ? static_cast<std::int64_t>(old_content->size())
                               : 0;
  op.old_content = std::move(old_content);
  op.new_content = std::move(new_content);
  return op;
}

std::expected<std::shared_ptr<CheckpointStorage>, CheckpointError> CheckpointStorage::open(
    const std::filesystem::path& db_path) {
  std::error_code ec;
  // The manager names a folder it made beneath the workspace, where it really is.
  if (db_path.has_parent_path()) std::filesystem::create_directories(db_path.parent_path(), ec);
  // Only create_directories sets ec here, and a path with no parent skips it.
  if (ec) return std::unexpected(CheckpointError{"Failed to create checkpoint directory: " + ec.message()});
  vq_infra::sqlite::Options options;
  // At most five pooled connections; a caller waits up to 30 s for one, and connections are
  // recycled after 10 idle minutes or 30 minutes of life.
  options.max_connections = 5;
  options.acquire_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::minutes(10);
  options.max_lifetime = std::chrono::minutes(30);
  options.foreign_keys = false;
  options.no_follow = true;  // the database lies in a workspace a repository shapes
  auto pool = vq_infra::sqlite::Pool::open(db_path.string(), options);
  // The pool's failure keeps its sqlite message behind the connection context.
  if (!pool) return std::unexpected(wrap("Failed to connect to checkpoint database", pool.error()));
  return std::shared_ptr<CheckpointStorage>(new CheckpointStorage(std::move(*pool)));
}

namespace {

// Which file a path names now; nothing when it names none.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path) {
  // Identifies a file by device and inode number, so the same path naming a newly created file
  // gives a different identity.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Holds only a weak pointer so the registry never keeps a storage alive on its own. The identity
// records which file was open when the entry was made.
struct SharedStorage {
  std::weak_ptr<CheckpointStorage> storage;
  std::pair<dev_t, ino_t> identity;
};

}  // namespace

std::expected<std::shared_ptr<CheckpointStorage>, CheckpointError> CheckpointStorage::shared(
    const std::filesystem::path& db_path) {
  static std::mutex mutex;
  static std::map<std::string, SharedStorage> open_storages;  // guarded by mutex
  // Held across the opening, so two first users of a path open it once.
  std::lock_guard lock(mutex);
  // Removes entries whose storage every owner has released, so the map holds only live storages.
  std::erase_if(open_storages, [](const auto& entry) { return entry.second.storage.expired(); });
  // Lexical normalisation lets "a/./m.db" and "a/m.db" share one entry. Symlinks and paths
  // relative to different bases are not merged this way.
  const std::string key = db_path.lexically_normal().string();
  if (auto found = open_storages.find(key); found != open_storages.end()) {
    // The entry is reused only if the path still names the same device and inode and the storage
    // is still alive. A deleted or replaced file gets a new storage instead.
    if (file_identity(db_path) == found->second.identity)
      if (auto storage = found->second.storage.lock()) return storage;
    // A stale entry is erased before a fresh open takes its place.
    open_storages.erase(found);
  }
  auto storage = open(db_path);
  // A failed open leaves nothing registered, so the next call tries again.
  if (!storage) return storage;
  // The pool has opened (and so made) the file: this is the one it writes.
  if (auto identity = file_identity(db_path)) open_storages[key] = {*storage, *identity};
  return storage;
}

// Creates both tables and their indexes. IF NOT EXISTS makes each statement harmless on an
// existing database, so running this again leaves data untouched.
CheckpointStorage::Result<void> CheckpointStorage::initialize() {
  auto work = [](SQLite::Database& db) -> std::expected<void, CheckpointError> {
    auto exec = [&](const char* context, const char* sql) -> std::expected<void, CheckpointError> {
      try {
        db.exec(sql);
        return {};
      } catch (const std::exception& e) {
        // Index statements carry no context, so their errors show only the sqlite message.
        return std::unexpected(CheckpointError{context ? std::string(context) + ": " + e.what() : e.what()});
      }
    };
    const std::pair<const char*, const char*> statements[] = {
        {"Failed to create file_operations table",
         "CREATE TABLE IF NOT EXISTS file_operations (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT "
         "NULL, checkpoint_id TEXT, op_type TEXT NOT NULL, file_path TEXT NOT NULL, timestamp REAL NOT NULL, "
         "source_type TEXT DEFAULT 'agent', is_binary BOOLEAN NOT NULL, old_content BLOB, new_content BLOB, "
         "content_diff TEXT, old_content_hash TEXT, new_content_hash TEXT, file_size INTEGER NOT NULL)"},
        {nullptr, "CREATE INDEX IF NOT EXISTS idx_session_ops ON file_operations(session_id)"},
        {nullptr, "CREATE INDEX IF NOT EXISTS idx_checkpoint_ops ON file_operations(checkpoint_id)"},
        {nullptr, "CREATE INDEX IF NOT EXISTS idx_file_path ON file_operations(file_path)"},
        {nullptr, "CREATE INDEX IF NOT EXISTS idx_timestamp ON file_operations(timestamp)"},
        {"Failed to create checkpoints table",
         "CREATE TABLE IF NOT EXISTS checkpoints (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, created_at REAL "
         "NOT NULL, description TEXT, operation_count INTEGER NOT NULL, files_affected INTEGER NOT NULL, total_size "
         "INTEGER NOT NULL)"},
        {nullptr, "CREATE INDEX IF NOT EXISTS idx_session_checkpoints ON checkpoints(session_id)"},
        {nullptr, "CREATE INDEX IF NOT EXISTS idx_created_at ON checkpoints(created_at)"},
    };
    // Stops at the first failing statement; statements already run stay applied.
    for (auto [context, sql] : statements)
      if (auto r = exec(context, sql); !r) return r;
    return {};
  };
  auto r = co_await pool_.run(std::move(work));
  // The first check covers a failure to run the work on the pool; the second covers a failed
  // schema statement inside it.
  if (!r) co_return std::unexpected(CheckpointError{r.error().message});
  if (!*r) co_return std::unexpected(r->error());
  VQ_INFO(kTarget, "Initialized checkpoint database schema");
  co_return std::expected<void, CheckpointError>{};
}

namespace {
std::int64_t insert_operation_row(SQLite::Database& db, const FileOperation& op) {
    SQLite::Statement q(db,
                        "INSERT INTO file_operations (session_id, checkpoint_id, op_type, file_path, timestamp, "
                        "source_type, is_binary, old_content, new_content, content_diff, old_content_hash, "
                        "new_content_hash, file_size) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, op.session_id);
    bind_optional(q, 2, op.checkpoint_id, false);
    q.bind(3, to_string(op.op_type));
    q.bind(4, op.file_path);
    q.bind(5, op.timestamp);
    q.bind(6, op.source_type);
    q.bind(7, op.is_binary ? 1 : 0);
    bind_optional(q, 8, op.old_content, true);
    bind_optional(q, 9, op.new_content, true);
    bind_optional(q, 10, op.content_diff, false);
    bind_optional(q, 11, op.old_content_hash, false);
    bind_optional(q, 12, op.new_content_hash, false);
    q.bind(13, op.file_size);
    q.exec();
    // Returns this connection's last inserted rowid, which is the new AUTOINCREMENT id of the row.
    return static_cast<std::int64_t>(db.getLastInsertRowid());
}
}  // namespace

CheckpointStorage::Result<std::int64_t> CheckpointStorage::insert_operation(FileOperation op) {
  // The operation is moved into the work, so the work owns the row data while it runs on a pool
  // connection.
  auto work = [op = std::move(op)](SQLite::Database& db) { return insert_operation_row(db, op); };
  co_return with_context("Failed to insert file operation", co_await pool_.run(std::move(work)));
}


// Each macro copies its parameter into the work and binds it as parameter 1. It expands inside a
// coroutine body, so it ends with co_return.
#define VQ_OPS_QUERY(context, sql, value)                                                          \
  auto work = [value](SQLite::Database& db) {                                                      \
    return query_operations(db, sql, [&](SQLite::Statement& q) { q.bind(1, value); });             \
  };                                                                                               \
  co_return with_context(context, co_await pool_.run(std::move(work)))

#define VQ_CHECKPOINT_QUERY(context, sql, value)                                                   \
  auto work = [value](SQLite::Database& db) {                                                      \
    return query_checkpoint(db, sql, [&](SQLite::Statement& q) { q.bind(1, value); });             \
  };                                                                                               \
  co_return with_context(context, co_await pool_.run(std::move(work)))

#define VQ_DELETE(context, sql, value)                                                             \
  auto work = [value](SQLite::Database& db) {                                                      \
    SQLite::Statement q(db, sql);                                                                  \
    q.bind(1, value);                                                                              \
    q.exec();                                                                                      \
  };                                                                                               \
  co_return with_context(context, co_await pool_.run(std::move(work)))

CheckpointStorage::Result<std::vector<FileOperation>> CheckpointStorage::get_operations_by_session(std::string s) {
  VQ_OPS_QUERY("Failed to fetch operations by session", kOpsBySession, s);
}

CheckpointStorage::Result<std::vector<FileOperation>> CheckpointStorage::get_pending_operations(std::string s) {
  VQ_OPS_QUERY("Failed to fetch pending operations", kPendingOps, s);
}

CheckpointStorage::Result<std::uint64_t> CheckpointStorage::update_operations_checkpoint(std::string session_id,
                                                                                         std::string checkpoint_id) {
  auto work = [session_id, checkpoint_id](SQLite::Database& db) {
    // Claims only unclaimed rows, so rows already tied to a checkpoint keep their id. The return
    // value is the number of rows changed.
    SQLite::Statement q(db, "UPDATE file_operations SET checkpoint_id = ? WHERE session_id = ? AND checkpoint_id IS NULL");
    q.bind(1, checkpoint_id);
    q.bind(2, session_id);
    return static_cast<std::uint64_t>(q.exec());
  };
  co_return with_context("Failed to update operations checkpoint", co_await pool_.run(std::move(work)));
}

namespace {
void insert_checkpoint_row(SQLite::Database& db, const CheckpointRecord& r) {
  SQLite::Statement q(db,
                      "INSERT INTO checkpoints (id, session_id, created_at, description, operation_count, "
                      "files_affected, total_size) VALUES (?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, r.id);
  q.bind(2, r.session_id);
  q.bind(3, r.created_at);
  q.bind(4, r.description);
  q.bind(5, r.operation_count);
  q.bind(6, r.files_affected);
  q.bind(7, r.total_size);
  q.exec();
}
}  // namespace

CheckpointStorage::Result<void> CheckpointStorage::insert_checkpoint(CheckpointRecord record) {
  auto work = [record = std::move(record)](SQLite::Database& db) { insert_checkpoint_row(db, record); };
  co_return with_context("Failed to insert checkpoint", co_await pool_.run(std::move(work)));
}

CheckpointStorage::Result<std::optional<CheckpointRecord>> CheckpointStorage::get_checkpoint(std::string id) {
  VQ_CHECKPOINT_QUERY("Failed to fetch checkpoint", "SELECT * FROM checkpoints WHERE id = ?", id);
}

CheckpointStorage::Result<std::vector<FileOperation>> CheckpointStorage::get_operations_after_checkpoint(double t) {
  VQ_OPS_QUERY("Failed to fetch operations after checkpoint", kOpsAfterCheckpoint, t);
}

CheckpointStorage::Result<void> CheckpointStorage::delete_operations_after_checkpoint(double t) {
  // Uses a strict >, matching the get_operations_after_checkpoint query, so rows stamped in the
  // checkpoint's own second remain.
  VQ_DELETE("Failed to delete operations after checkpoint", "DELETE FROM file_operations WHERE timestamp > ?", t);
}

CheckpointStorage::Result<void> CheckpointStorage::delete_checkpoints_after_checkpoint(double t) {
  // Also strict, so the checkpoint stamped at t itself survives.
  VQ_DELETE("Failed to delete checkpoints after timestamp", "DELETE FROM checkpoints WHERE created_at > ?", t);
}

CheckpointStorage::Result<std::optional<double>> CheckpointStorage::get_session_start_timestamp(std::string s) {
  auto work = [s](SQLite::Database& db) -> std::optional<double> {
    SQLite::Statement q(db, "SELECT MIN(timestamp) FROM file_operations WHERE session_id = ?");
    q.bind(1, s);
    // MIN over no matching rows yields one NULL row, so a session with no operations gives
    // nullopt.
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getDouble();
  };
  co_return with_context("Failed to get session start timestamp", co_await pool_.run(std::move(work)));
}

CheckpointStorage::Result<std::optional<CheckpointRecord>> CheckpointStorage::get_checkpoint_before_session(double t) {
  // Uses the same query as the timestamp variant: the newest checkpoint created strictly before t.
  VQ_CHECKPOINT_QUERY("Failed to get checkpoint before session", kCheckpointBefore, t);
}

CheckpointStorage::Result<std::optional<CheckpointRecord>> CheckpointStorage::get_checkpoint_before_timestamp(double t) {
  VQ_CHECKPOINT_QUERY("Failed to get checkpoint before timestamp", kCheckpointBefore, t);
}

CheckpointStorage::Result<std::vector<FileOperation>> CheckpointStorage::get_operations_after_timestamp(double t) {
  VQ_OPS_QUERY("Failed to fetch operations after timestamp", kOpsAfterTimestamp, t);
}

CheckpointStorage::Result<void> CheckpointStorage::delete_operations_after_timestamp(double t) {
  // Uses >=, matching get_operations_after_timestamp, so rows in second t are removed too.
  VQ_DELETE("Failed to delete operations after timestamp", "DELETE FROM file_operations WHERE timestamp >= ?", t);
}

CheckpointStorage::Result<void> CheckpointStorage::delete_checkpoints_after_timestamp(double t) {
  // Also >=, so a checkpoint created in second t is deleted together with its rows.
  VQ_DELETE("Failed to delete checkpoints after timestamp", "DELETE FROM checkpoints WHERE created_at >= ?", t);
}

#undef VQ_OPS_QUERY
#undef VQ_CHECKPOINT_QUERY
#undef VQ_DELETE

CheckpointStorage::Result<std::optional<CheckpointRecord>> CheckpointStorage::create_checkpoint(
    std::string session_id, std::string checkpoint_id, std::string description) {
  // The steps share one transaction, yet a failure still names its own step
  // as the separate calls would.
  auto step = std::make_shared<const char*>("Failed to fetch pending operations");
  // step is shared so that the copy captured by the work and the coroutine's copy see the same
  // updates. Whichever step was reached last names a failure, in the same words the separate
  // storage calls use.
  auto work = [=](SQLite::Database& db) {
    // An immediate transaction takes the write lock at its start, so no other writer can add or
    // claim rows between the read, the update and the insert.
    return vq_infra::sqlite::immediate_transaction(db, [&]() -> std::optional<CheckpointRecord> {
      // Taken under the write lock, so no row taken in below was recorded
      // after this time.
      const double created_at = now_whole_seconds();
      const auto pending =
          query_operations(db, kPendingOps, [&](SQLite::Statement& q) { q.bind(1, session_id); });
      // With no pending rows, no checkpoint row is written and the caller gets nullopt.
      if (pending.empty()) return std::nullopt;
      std::set<std::string> files;
      std::int64_t total = 0;
      // Counts distinct paths and sums sizes. Writes of 10 and 5 bytes to a.txt and 3 bytes to
      // b.txt give files_affected 2, total_size 18 and an operation count of 3.
      for (const auto& op : pending) {
        files.insert(op.file_path);
        total += op.file_size;
      }
      *step = "Failed to update operations checkpoint";
      SQLite::Statement update(db,
                               "UPDATE file_operations SET checkpoint_id = ? WHERE session_id = ? AND checkpoint_id IS NULL");
      update.bind(1, checkpoint_id);
      update.bind(2, session_id);
      // The update runs in the same transaction as the read above, so the rows it changes are the
      // rows just read, and its count becomes operation_count.
      const int changed = update.exec();
      CheckpointRecord record{checkpoint_id, session_id, created_at, description, changed,
                              static_cast<std::int64_t>(files.size()), total};
      *step = "Failed to insert checkpoint";
      insert_checkpoint_row(db, record);
      return record;
    });
  };
  auto created = co_await pool_.run(std::move(work));
  // The error carries the context of the last step reached.
  co_return with_context(*step, std::move(created));
}

}  // namespace vq_infra::checkpoint
