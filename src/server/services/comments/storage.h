#pragma once
// Comment threads of one project, kept in <project>/.coding-agent/comments.db.
//
// A store is opened for one operation and closed after it; nothing is cached
// between requests. Every opening makes sure the schema is there (an empty or
// half-made file is completed), and every operation that writes more than one
// row runs in one transaction, so a failure leaves no orphan thread and no
// thread parked at a temporary line. All calls block: run them off the I/O
// threads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "infra/json/json.h"
#include "infra/json/reader.h"
#include "infra/sqlite/pool.h"

namespace vq_server::services::comments::storage {

using vq_infra::json::Json;

struct CommentAuthorInfo {
  static constexpr std::string_view json_name = "CommentAuthorInfo";
  std::string id;
  std::string name;
  std::optional<std::string> avatar_url;

  static CommentAuthorInfo read_json(vq_infra::json::RecordReader& r);
  Json to_json() const;
};

struct CommentItemData {
  std::string id;
  std::string content;
  CommentAuthorInfo author_info;
  std::optional<std::string> reply_comment_id;
  std::optional<CommentAuthorInfo> reply_author_info;
  std::vector<std::string> liked_by;
  std::string created_at;
  std::optional<std::string> updated_at;

  Json to_json() const;
};

struct CommentThreadData {
  std::string id;
  std::string quotes;
  std::int32_t start_line_number = 0;
  std::int32_t start_column = 0;
  std::int32_t end_line_number = 0;
  std::int32_t end_column = 0;
  std::string commit_sha;
  std::string created_at;
  std::string last_modified;
  std::vector<CommentItemData> children;

  Json to_json() const;
};

struct ThreadPositionUpdate {
  static constexpr std::string_view json_name = "ThreadPositionUpdate";
  std::string thread_id;
  std::int32_t start_line_number = 0;
  std::int32_t start_column = 0;
  std::int32_t end_line_number = 0;
  std::int32_t end_column = 0;

  static ThreadPositionUpdate read_json(vq_infra::json::RecordReader& r);
};

// A new thread: where it sits and its first comment.
struct NewThread {
  std::string thread_id;
  std::string item_id;
  std::string timestamp;
  std::string file_path;
  std::string commit_sha;
  std::int32_t start_line_number = 0;
  std::int32_t start_column = 0;
  std::int32_t end_line_number = 0;
  std::int32_t end_column = 0;
  std::string quotes;
  std::string project_id;
  std::string content;
  CommentAuthorInfo author;
};

struct NewReply {
  std::string thread_id;
  std::string item_id;
  std::string timestamp;
  std::string reply_to_item_id;
  std::string content;
  CommentAuthorInfo author;
};

struct StoreError {
  std::string message;
  // The thread insert broke the rule of one thread per file, commit and start.
  bool location_taken = false;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

class CommentStorage {
 public:
  static StoreResult<CommentStorage> open(const std::filesystem::path& project_dir);
  // Ends the store's connections; the store is not used afterwards.
  void close();

  StoreResult<CommentThreadData> load_thread(const std::string& thread_id);
  // Without a project id every thread of the file is listed.
  StoreResult<std::vector<CommentThreadData>> list_threads(const std::string& file_path,
                                                           const std::optional<std::string>& project_id);
  StoreResult<CommentThreadData> create_thread(const NewThread& thread);
  StoreResult<std::optional<std::string>> find_item_thread(const std::string& item_id);
  StoreResult<CommentThreadData> add_reply(const NewReply& reply);
  StoreResult<bool> item_exists(const std::string& item_id);
  StoreResult<CommentThreadData> update_item_content(const std::string& item_id, const std::string& content,
                                                     const std::string& timestamp);
  // "liked" or "unliked".
  StoreResult<std::string> toggle_like(const std::string& item_id, const std::string& user_id,
                                       const std::string& timestamp);
  // How many entries named an existing thread.
  StoreResult<std::int32_t> batch_update_positions(const std::vector<ThreadPositionUpdate>& updates,
                                                   const std::string& timestamp);
  StoreResult<bool> delete_thread(const std::string& thread_id);
  StoreResult<bool> delete_item(const std::string& item_id);

 private:
  explicit CommentStorage(vq_infra::sqlite::Pool pool) : pool_(std::move(pool)) {}
  std::optional<vq_infra::sqlite::Pool> pool_;
};

// The database file of a project folder.
std::filesystem::path database_path(const std::filesystem::path& project_dir);
// A random version-4 UUID in lower-case hyphenated text.
std::string new_id();
// The current UTC time as "2026-04-17T08:15:30.123Z".
std::string now_timestamp();

}  // namespace vq_server::services::comments::storage
