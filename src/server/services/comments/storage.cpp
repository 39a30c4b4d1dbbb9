/*
 * Stores comment threads for one project in SQLite at <project>/.coding-agent/comments.db. A
 * comments row anchors a quoted range of a file at a commit, comment_items holds its messages, and
 * comment_likes holds each user's like of an item. CommentStorage::open creates the folder and
 * applies the schema; every later operation borrows a connection through pool_->with, writes run
 * inside immediate_transaction, and lift turns sqlite::Error results into StoreError.
 * load_thread_on rebuilds a thread with its items and likes, both for reads and to return the
 * thread after a write, and the to_json methods render it with camelCase keys.
 */
#include "server/services/comments/storage.h"

#include <SQLiteCpp/Statement.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "infra/fs/beneath.h"
#include "infra/log/log.h"
#include "infra/time/utc_format.h"

namespace vq_server::services::comments::storage {
namespace {

namespace fs = std::filesystem;
namespace sqlite = vq_infra::sqlite;
using SQLite::Database;
using SQLite::Statement;

// Log target for this file's messages.
constexpr const char* kTarget = "vq_server::services::comments::storage";

// Run in order, every time a store is opened: each statement is idempotent.
constexpr const char* kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS comments (
         id TEXT PRIMARY KEY,
         file_path TEXT NOT NULL,
         commit_sha TEXT NOT NULL,
         start_line_number INTEGER NOT NULL,
         start_column INTEGER NOT NULL,
         end_line_number INTEGER NOT NULL,
         end_column INTEGER NOT NULL,
         quotes TEXT NOT NULL,
         project_id TEXT NOT NULL,
         created_at TEXT NOT NULL,
         last_modified TEXT NOT NULL,
         UNIQUE(file_path, commit_sha, start_line_number, start_column)))",
    "CREATE INDEX IF NOT EXISTS idx_comments_file_path ON comments(file_path)",
    "CREATE INDEX IF NOT EXISTS idx_comments_file_commit ON comments(file_path, commit_sha)",
    "CREATE INDEX IF NOT EXISTS idx_comments_project ON comments(project_id)",
    R"(CREATE TABLE IF NOT EXISTS comment_items (
         id TEXT PRIMARY KEY,
         comment_id TEXT NOT NULL,
         content TEXT NOT NULL,
         author_id TEXT NOT NULL,
         author_name TEXT NOT NULL,
         author_image TEXT,
         reply_to_item_id TEXT,
         reply_author_id TEXT,
         reply_author_name TEXT,
         reply_author_image TEXT,
         created_at TEXT NOT NULL,
         updated_at TEXT,
         FOREIGN KEY (comment_id) REFERENCES comments(id) ON DELETE CASCADE,
         FOREIGN KEY (reply_to_item_id) REFERENCES comment_items(id) ON DELETE CASCADE))",
    "CREATE INDEX IF NOT EXISTS idx_items_comment_id ON comment_items(comment_id)",
    "CREATE INDEX IF NOT EXISTS idx_items_author ON comment_items(author_id)",
    "CREATE INDEX IF NOT EXISTS idx_items_created_at ON comment_items(created_at)",
    R"(CREATE TABLE IF NOT EXISTS comment_likes (
         item_id TEXT NOT NULL,
         user_id TEXT NOT NULL,
         created_at TEXT NOT NULL,
         PRIMARY KEY (item_id, user_id),
         FOREIGN KEY (item_id) REFERENCES comment_items(id) ON DELETE CASCADE))",
    "CREATE INDEX IF NOT EXISTS idx_likes_user ON comment_likes(user_id)",
    R"(CREATE TABLE IF NOT EXISTS schema_version (
         version INTEGER PRIMARY KEY,
         applied_at TEXT NOT NULL))",
};

// The second StoreError member is false here. create_thread sets it from is_unique_violation when
// the thread insert fails.
StoreError from_sqlite(const sqlite::Error& e) { return {e.message, false}; }

// Moves a success value through and converts a database error, keeping only its message.
template <class T>
StoreResult<T> lift(std::expected<T, sqlite::Error> r) {
  if (!r) return std::unexpected(from_sqlite(r.error()));
  return std::move(*r);
}

// A failure of our own inside a statement sequence (not a database error).
struct NotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An absent value binds SQL NULL, which the nullable columns author_image and reply_* accept.
void bind_optional(Statement& q, int index, const std::optional<std::string>& value) {
  if (value) {
    q.bind(index, *value);
  } else {
    q.bind(index);
  }
}

// Reads a nullable column by name: NULL gives nullopt, anything else gives its text.
std::optional<std::string> optional_text(Statement& q, const char* column) {
  auto c = q.getColumn(column);
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// Throws NotFound when no comments row has the id. Items come in created_at order, each with the
// ids of the users who liked it.
CommentThreadData load_thread_on(Database& db, const std::string& thread_id) {
  Statement thread_q(db, "SELECT * FROM comments WHERE id = ?");
  thread_q.bind(1, thread_id);
  if (!thread_q.executeStep()) throw NotFound("Comment thread not found");
  CommentThreadData t;
  t.id = thread_q.getColumn("id").getString();
  t.quotes = thread_q.getColumn("quotes").getString();
  t.start_line_number = thread_q.getColumn("start_line_number").getInt();
  t.start_column = thread_q.getColumn("start_column").getInt();
  t.end_line_number = thread_q.getColumn("end_line_number").getInt();
  t.end_column = thread_q.getColumn("end_column").getInt();
  t.commit_sha = thread_q.getColumn("commit_sha").getString();
  t.created_at = thread_q.getColumn("created_at").getString();
  t.last_modified = thread_q.getColumn("last_modified").getString();

  Statement items_q(db, "SELECT * FROM comment_items WHERE comment_id = ? ORDER BY created_at");
  items_q.bind(1, thread_id);
  Statement likes_q(db, "SELECT user_id FROM comment_likes WHERE item_id = ?");
  // likes_q is prepared once, then reset and rebound for each item rather than prepared again.
  while (items_q.executeStep()) {
    CommentItemData item;
    item.id = items_q.getColumn("id").getString();
    item.content = items_q.getColumn("content").getString();
    item.author_info = {items_q.getColumn("author_id").getString(), items_q.getColumn("author_name").getString(),
                        optional_text(items_q, "author_image")};
    item.reply_comment_id = optional_text(items_q, "reply_to_item_id");
    // The reply author is built only when reply_author_id is set. A reply inserted when its parent
    // could not be found has only replyCommentId.
    if (auto reply_author = optional_text(items_q, "reply_author_id")) {
      item.reply_author_info = CommentAuthorInfo{*reply_author, items_q.getColumn("reply_author_name").getString(),
                                                 optional_text(items_q, "reply_author_image")};
    }
    item.created_at = items_q.getColumn("created_at").getString();
    item.updated_at = optional_text(items_q, "updated_at");
    likes_q.reset();
    likes_q.bind(1, item.id);
    while (likes_q.executeStep()) item.liked_by.push_back(likes_q.getColumn(0).getString());
    t.children.push_back(std::move(item));
  }
  return t;
}

// The thread id (comment_id) of an item, or nullopt when no item has that id.
std::optional<std::string> item_thread_on(Database& db, const std::string& item_id) {
  Statement q(db, "SELECT comment_id FROM comment_items WHERE id = ?");
  q.bind(1, item_id);
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getString();
}

// True for a UNIQUE or PRIMARY KEY constraint failure, e.g. a reused thread id or a second thread
// at the same file, commit, start line and start column. Other constraint failures, such as NOT
// NULL, give false.
bool is_unique_violation(const sqlite::Error& e) {
  return e.kind == sqlite::Error::Kind::Constraint &&
         (e.code == SQLITE_CONSTRAINT_UNIQUE || e.code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

}  // namespace

// id and name must be present; avatarUrl may be missing.
CommentAuthorInfo CommentAuthorInfo::read_json(vq_infra::json::RecordReader& r) {
  CommentAuthorInfo a;
  a.id = r.required<std::string>("id");
  a.name = r.required<std::string>("name");
  a.avatar_url = r.optional<std::string>("avatarUrl");
  return a;
}

Json CommentAuthorInfo::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  vq_infra::json::set_if_present(j, "avatarUrl", avatar_url);
  return j;
}

Json CommentItemData::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["content"] = content;
  j["authorInfo"] = author_info.to_json();
  vq_infra::json::set_if_present(j, "replyCommentId", reply_comment_id);
  if (reply_author_info) j["replyAuthorInfo"] = reply_author_info->to_json();
  // likes is derived from likedBy rather than stored: likedBy ["u1","u2"] gives likes 2.
  j["likes"] = static_cast<std::int32_t>(liked_by.size());
  j["likedBy"] = liked_by;
  j["createdAt"] = created_at;
  vq_infra::json::set_if_present(j, "updatedAt", updated_at);
  return j;
}

Json CommentThreadData::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["quotes"] = quotes;
  j["startLineNumber"] = start_line_number;
  j["startColumn"] = start_column;
  j["endLineNumber"] = end_line_number;
  j["endColumn"] = end_column;
  j["commitSha"] = commit_sha;
  j["createdAt"] = created_at;
  j["lastModified"] = last_modified;
  // Children keep the order load_thread_on gave them. A thread without items gets an empty array,
  // not a missing key.
  Json children_json = Json::array();
  for (const auto& c : children) children_json.push_back(c.to_json());
  j["children"] = std::move(children_json);
  return j;
}

// Every member is read as required, including all four coordinates.
ThreadPositionUpdate ThreadPositionUpdate::read_json(vq_infra::json::RecordReader& r) {
  ThreadPositionUpdate u;
  u.thread_id = r.required<std::string>("threadId");
  u.start_line_number = r.required<std::int32_t>("startLineNumber");
  u.start_column = r.required<std::int32_t>("startColumn");
  u.end_line_number = r.required<std::int32_t>("endLineNumber");
  u.end_column = r.required<std::int32_t>("endColumn");
  return u;
}

// open also calls this with an empty path to get the relative part ".coding-agent/comments.db".
fs::path database_path(const fs::path& project_dir) { return project_dir / ".coding-agent" / "comments.db"; }

// thread_local gives each thread its own generator, so concurrent callers never share one.
std::string new_id() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

// A UTC timestamp with a millisecond fraction and a trailing Z.
std::string now_timestamp() {
  return vq_infra::time::rfc3339_utc(std::chrono::system_clock::now(), vq_infra::time::UtcMark::Z,
                                     vq_infra::time::Fraction::Millis);
}

StoreResult<CommentStorage> CommentStorage::open(const fs::path& project_dir) {
  // The folder is made beneath the project and opened where it really is:
  // a ".coding-agent" link leading outside is refused, not written through.
  const fs::path rel = database_path(fs::path()).relative_path();
  auto folder = vq_infra::fs::make_folder_beneath(project_dir, rel.parent_path());
  if (!folder) return std::unexpected(StoreError{folder.error().message()});
  const fs::path db_path = *folder / rel.filename();
  // Checked before the pool creates the file, so the "initialized" message appears only on first
  // creation.
  const bool fresh = !fs::exists(db_path);
  // At most five connections are pooled, and create_if_missing lets the first open make the file.
  auto pool = sqlite::Pool::open(db_path.string(), {.max_connections = 5, .create_if_missing = true, .no_follow = true});
  if (!pool) return std::unexpected(from_sqlite(pool.error()));
  auto schema = pool->with([](Database& db) {
    // All schema statements and the version row go in one immediate transaction.
    sqlite::immediate_transaction(db, [&] {
      for (const char* statement : kSchema) db.exec(statement);
      // INSERT OR IGNORE keeps version 1's row, with its first applied_at, on every later open.
      Statement version(db, "INSERT OR IGNORE INTO schema_version (version, applied_at) VALUES (?, datetime('now'))");
      version.bind(1, 1);
      version.exec();
    });
  });
  if (!schema) return std::unexpected(from_sqlite(schema.error()));
  if (fresh) VQ_INFO(kTarget, "Database initialized: {}", db_path.string());
  return CommentStorage(std::move(*pool));
}

// Releases this object's hold on the pool.
void CommentStorage::close() { pool_.reset(); }

StoreResult<CommentThreadData> CommentStorage::load_thread(const std::string& thread_id) {
  return lift(pool_->with([&](Database& db) { return load_thread_on(db, thread_id); }));
}

StoreResult<std::vector<CommentThreadData>> CommentStorage::list_threads(
    const std::string& file_path, const std::optional<std::string>& project_id) {
  return lift(pool_->with([&](Database& db) {
    // Threads of a file come ordered by start line, then by creation time. The project filter is
    // added only when a project id is given.
    Statement q(db, project_id ? "SELECT id FROM comments WHERE file_path = ? AND project_id = ? "
                                 "ORDER BY start_line_number, created_at"
                               : "SELECT id FROM comments WHERE file_path = ? ORDER BY start_line_number, created_at");
    q.bind(1, file_path);
    if (project_id) q.bind(2, *project_id);
    // All ids are collected before any thread is loaded, so the listing statement has finished
    // stepping before load_thread_on runs its own statements on the same connection.
    std::vector<std::string> ids;
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    std::vector<CommentThreadData> threads;
    for (const auto& id : ids) threads.push_back(load_thread_on(db, id));
    return threads;
  }));
}

StoreResult<CommentThreadData> CommentStorage::create_thread(const NewThread& t) {
  // Records which step failed, since the transaction result alone carries only the sqlite::Error.
  // It is set inside the lambda and read at the end.
  std::optional<StoreError> failure;
  auto result = pool_->with([&](Database& db) -> std::expected<CommentThreadData, sqlite::Error> {
    return sqlite::immediate_transaction(db, [&]() -> std::expected<CommentThreadData, sqlite::Error> {
      try {
        Statement insert(db,
                         "INSERT INTO comments (id, file_path, commit_sha, start_line_number, start_column, "
                         "end_line_number, end_column, quotes, project_id, created_at, last_modified) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, t.thread_id);
        insert.bind(2, t.file_path);
        insert.bind(3, t.commit_sha);
        insert.bind(4, t.start_line_number);
        insert.bind(5, t.start_column);
        insert.bind(6, t.end_line_number);
        insert.bind(7, t.end_column);
        insert.bind(8, t.quotes);
        insert.bind(9, t.project_id);
        insert.bind(10, t.timestamp);
        // One timestamp serves as created_at and last_modified of the thread and as created_at of
        // its first item.
        insert.bind(11, t.timestamp);
        insert.exec();
      } catch (const std::exception& e) {
        const auto error = sqlite::detail::error_from(e);
        // Only a failed thread insert can flag a uniqueness conflict; a failed item insert is
        // reported as a plain failure.
        failure = StoreError{"Failed to insert comment", is_unique_violation(error)};
        return std::unexpected(error);
      }
      try {
        Statement item(db,
                       "INSERT INTO comment_items (id, comment_id, content, author_id, author_name, author_image, "
                       "reply_to_item_id, created_at) VALUES (?, ?, ?, ?, ?, ?, NULL, ?)");
        item.bind(1, t.item_id);
        item.bind(2, t.thread_id);
        item.bind(3, t.content);
        item.bind(4, t.author.id);
        item.bind(5, t.author.name);
        bind_optional(item, 6, t.author.avatar_url);
        item.bind(7, t.timestamp);
        item.exec();
      } catch (const std::exception& e) {
        failure = StoreError{"Failed to insert comment item"};
        return std::unexpected(sqlite::detail::error_from(e));
      }
      // Returns the thread as read back inside the same transaction.
      return load_thread_on(db, t.thread_id);
    });
  });
  // A failure outside the two inserts, such as starting the transaction or reading the thread
  // back, leaves failure empty and falls back to the database message.
  if (!result) return std::unexpected(failure.value_or(from_sqlite(result.error())));
  return std::move(*result);
}

StoreResult<std::optional<std::string>> CommentStorage::find_item_thread(const std::string& item_id) {
  return lift(pool_->with([&](Database& db) { return item_thread_on(db, item_id); }));
}

StoreResult<CommentThreadData> CommentStorage::add_reply(const NewReply& r) {
  return lift(pool_->with([&](Database& db) {
    return sqlite::immediate_transaction(db, [&] {
      Statement parent(db, "SELECT author_id, author_name, author_image FROM comment_items WHERE id = ?");
      parent.bind(1, r.reply_to_item_id);
      std::optional<std::string> parent_id, parent_name, parent_image;
      // If the parent item is missing, the insert still runs, with the three reply_author columns
      // NULL and reply_to_item_id set.
      if (parent.executeStep()) {
        parent_id = parent.getColumn(0).getString();
        parent_name = parent.getColumn(1).getString();
        parent_image = optional_text(parent, "author_image");
      }
      Statement insert(db,
                       "INSERT INTO comment_items (id, comment_id, content, author_id, author_name, author_image, "
                       "reply_to_item_id, reply_author_id, reply_author_name, reply_author_image, created_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      insert.bind(1, r.item_id);
      insert.bind(2, r.thread_id);
      insert.bind(3, r.content);
      insert.bind(4, r.author.id);
      insert.bind(5, r.author.name);
      bind_optional(insert, 6, r.author.avatar_url);
      insert.bind(7, r.reply_to_item_id);
      bind_optional(insert, 8, parent_id);
      bind_optional(insert, 9, parent_name);
      bind_optional(insert, 10, parent_image);
      insert.bind(11, r.timestamp);
      insert.exec();
      // A reply marks its thread modified with the reply's timestamp.
      Statement touch(db, "UPDATE comments SET last_modified = ? WHERE id = ?");
      touch.bind(1, r.timestamp);
      touch.bind(2, r.thread_id);
      touch.exec();
      return load_thread_on(db, r.thread_id);
    });
  }));
}

StoreResult<bool> CommentStorage::item_exists(const std::string& item_id) {
  return lift(pool_->with([&](Database& db) {
    Statement q(db, "SELECT 1 FROM comment_items WHERE id = ?");
    q.bind(1, item_id);
    return q.executeStep();
  }));
}

StoreResult<CommentThreadData> CommentStorage::update_item_content(const std::string& item_id,
                                                                   const std::string& content,
                                                                   const std::string& timestamp) {
  return lift(pool_->with([&](Database& db) {
    return sqlite::immediate_transaction(db, [&] {
      // The update runs first. An unknown item_id updates nothing, and the lookup that follows
      // then throws NotFound.
      Statement update(db, "UPDATE comment_items SET content = ?, updated_at = ? WHERE id = ?");
      update.bind(1, content);
      update.bind(2, timestamp);
      update.bind(3, item_id);
      update.exec();
      auto thread_id = item_thread_on(db, item_id);
      if (!thread_id) throw NotFound("Comment item not found");
      Statement touch(db, "UPDATE comments SET last_modified = ? WHERE id = ?");
      touch.bind(1, timestamp);
      touch.bind(2, *thread_id);
      touch.exec();
      return load_thread_on(db, *thread_id);
    });
  }));
}

StoreResult<std::string> CommentStorage::toggle_like(const std::string& item_id, const std::string& user_id,
                                                     const std::string& timestamp) {
  return lift(pool_->with([&](Database& db) {
    // Checks and then acts inside one immediate transaction, so a user's second toggle removes the
    // like. The result is the text "liked" or "unliked".
    return sqlite::immediate_transaction(db, [&]() -> std::string {
      Statement exists(db, "SELECT 1 FROM comment_likes WHERE item_id = ? AND user_id = ?");
      exists.bind(1, item_id);
      exists.bind(2, user_id);
      if (exists.executeStep()) {
        Statement remove(db, "DELETE FROM comment_likes WHERE item_id = ? AND user_id = ?");
        remove.bind(1, item_id);
        remove.bind(2, user_id);
        remove.exec();
        return "unliked";
      }
      Statement insert(db, "INSERT INTO comment_likes (item_id, user_id, created_at) VALUES (?, ?, ?)");
      insert.bind(1, item_id);
      insert.bind(2, user_id);
      insert.bind(3, timestamp);
      insert.exec();
      return "liked";
    });
  }));
}

StoreResult<std::int32_t> CommentStorage::batch_update_positions(const std::vector<ThreadPositionUpdate>& updates,
                                                                 const std::string& timestamp) {
  return lift(pool_->with([&](Database& db) {
    return sqlite::immediate_transaction(db, [&] {
      std::int32_t counter = 0;
      // Park every listed thread on a line of its own below zero first, so
      // the final positions never meet a listed thread still at its old one.
      Statement park(db, "UPDATE comments SET start_line_number = ?, end_line_number = ? WHERE id = ?");
      for (std::size_t i = 0; i < updates.size(); ++i) {
        const auto parked = -static_cast<std::int32_t>(1000000 + i);
        park.reset();
        park.bind(1, parked);
        park.bind(2, parked);
        park.bind(3, updates[i].thread_id);
        // counter counts only ids that matched a row. Unknown ids are skipped here and change
        // nothing in the second pass.
        if (park.exec() > 0) ++counter;
      }
      Statement place(db,
                      "UPDATE comments SET start_line_number = ?, start_column = ?, end_line_number = ?, "
                      "end_column = ?, last_modified = ? WHERE id = ?");
      for (const auto& u : updates) {
        place.reset();
        place.bind(1, u.start_line_number);
        place.bind(2, u.start_column);
        place.bind(3, u.end_line_number);
        place.bind(4, u.end_column);
        place.bind(5, timestamp);
        place.bind(6, u.thread_id);
        // Only this pass sets last_modified; parking alone leaves it unchanged.
        place.exec();
      }
      return counter;
    });
  }));
}

StoreResult<bool> CommentStorage::delete_thread(const std::string& thread_id) {
  return lift(pool_->with([&](Database& db) {
    Statement q(db, "DELETE FROM comments WHERE id = ?");
    q.bind(1, thread_id);
    // True when a row with the id existed and was removed, false when none did.
    return q.exec() > 0;
  }));
}

StoreResult<bool> CommentStorage::delete_item(const std::string& item_id) {
  return lift(pool_->with([&](Database& db) {
    Statement q(db, "DELETE FROM comment_items WHERE id = ?");
    q.bind(1, item_id);
    // True when the item existed and was removed, false otherwise.
    return q.exec() > 0;
  }));
}

}  // namespace vq_server::services::comments::storage
