#pragma once
// The checkpoint database of one workspace: one row per file operation an
// agent made, one row per checkpoint (a session's pending operations taken
// together when its conversation ended). It never touches workspace files.
#include "infra/sqlite/pool.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq_infra::checkpoint {

// "{context}: {cause}" as one readable message.
struct CheckpointError {
  std::string message;
};

enum class FileOperationType { Create, Modify, Delete };
const char* to_string(FileOperationType t);
// "create", "modify", "delete"; anything else reads as Modify.
FileOperationType parse_operation_type(const std::string& text);

struct FileOperation {
  std::optional<std::int64_t> id;
  std::string session_id;
  std::optional<std::string> checkpoint_id;
  FileOperationType op_type = FileOperationType::Modify;
  std::string file_path;
  double timestamp = 0;  // whole seconds since the epoch
  std::string source_type = "agent";
  bool is_binary = false;
  std::optional<std::string> old_content;  // bytes
  std::optional<std::string> new_content;  // bytes
  std::optional<std::string> content_diff;
  std::optional<std::string> old_content_hash;
  std::optional<std::string> new_content_hash;
  std::int64_t file_size = 0;

  // A row not stored yet: time now (whole seconds), hashes of the contents,
  // size of the new content, else of the old one, else 0.
  static FileOperation make(std::string session_id, FileOperationType op_type, std::string file_path,
                            bool is_binary, std::optional<std::string> old_content,
                            std::optional<std::string> new_content, std::string source_type = "agent");
};

struct CheckpointRecord {
  std::string id;
  std::string session_id;
  double created_at = 0;
  std::string description;
  std::int64_t operation_count = 0;
  std::int64_t files_affected = 0;
  std::int64_t total_size = 0;
};

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

class CheckpointStorage {
 public:
  // Creates the parent folders and opens a pool of at most 5 connections.
  static std::expected<std::shared_ptr<CheckpointStorage>, CheckpointError> open(const std::filesystem::path& db_path);
  // The storage every user of `db_path` in this process shares while any of
  // them holds it: requests on one project hold one pool, not one each. A
  // file deleted and made again under the same path gets a storage of its
  // own, so no one writes on into the vanished file.
  static std::expected<std::shared_ptr<CheckpointStorage>, CheckpointError> shared(
      const std::filesystem::path& db_path);

  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, CheckpointError>>;

  // The schema; running it again changes nothing.
  Result<void> initialize();
  Result<std::int64_t> insert_operation(FileOperation op);
  Result<std::vector<FileOperation>> get_operations_by_session(std::string session_id);
  Result<std::vector<FileOperation>> get_pending_operations(std::string session_id);
  Result<std::uint64_t> update_operations_checkpoint(std::string session_id, std::string checkpoint_id);
  Result<void> insert_checkpoint(CheckpointRecord record);
  Result<std::optional<CheckpointRecord>> get_checkpoint(std::string id);
  Result<std::vector<FileOperation>> get_operations_after_checkpoint(double time);  // > time, newest first
  Result<void> delete_operations_after_checkpoint(double time);                    // > time
  Result<void> delete_checkpoints_after_checkpoint(double time);                   // created_at > time
  Result<std::optional<double>> get_session_start_timestamp(std::string session_id);
  Result<std::optional<CheckpointRecord>> get_checkpoint_before_session(double time);    // < time, latest
  Result<std::optional<CheckpointRecord>> get_checkpoint_before_timestamp(double time);  // < time, latest
  Result<std::vector<FileOperation>> get_operations_after_timestamp(double time);  // >= time, newest first
  Result<void> delete_operations_after_timestamp(double time);                     // >= time
  Result<void> delete_checkpoints_after_timestamp(double time);                    // created_at >= time

  // Takes the session's pending operations into a new checkpoint in one
  // transaction, stamped with the time inside it (whole seconds), so no
  // operation recorded after that time is taken in; nothing when none are
  // pending.
  Result<std::optional<CheckpointRecord>> create_checkpoint(std::string session_id, std::string checkpoint_id,
                                                            std::string description);

 private:
  explicit CheckpointStorage(vq_infra::sqlite::Pool pool) : pool_(std::move(pool)) {}
  vq_infra::sqlite::Pool pool_;
};

}  // namespace vq_infra::checkpoint
