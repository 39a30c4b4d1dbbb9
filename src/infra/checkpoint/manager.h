#pragma once
// Takes a workspace back to an earlier state: gathers a session's pending
// file operations into a checkpoint when its conversation ends, and reverts
// operations newest first to restore the state before a checkpoint, a
// session or a time. One manager is bound to one workspace; every manager of
// a workspace shares its database file.
#include "infra/checkpoint/recorder.h"
#include "infra/checkpoint/storage.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq_infra::checkpoint {

struct CheckpointRestoreResult {
  bool success = true;
  std::string checkpoint_id;
  std::uint64_t operations_reverted = 0;
  std::vector<std::string> restored_files;
  std::vector<std::string> deleted_files;
  std::optional<std::string> error;
};

class CheckpointManager {
 public:
  // Creates `workspace_root / checkpoint_folder`, opens metadata.db there and
  // creates the schema when it is missing, so recordings work from the start.
  static boost::asio::awaitable<std::expected<std::shared_ptr<CheckpointManager>, CheckpointError>> create(
      std::string user_id, std::filesystem::path workspace_root, std::string checkpoint_folder, bool enabled = true);

  // The schema (again); does nothing once it has succeeded on this manager.
  CheckpointStorage::Result<void> initialize();
  CheckpointStorage::Result<std::optional<CheckpointRecord>> create_checkpoint(std::string session_id,
                                                                              std::string description);
  CheckpointStorage::Result<CheckpointRestoreResult> restore_to_checkpoint(std::string checkpoint_id);
  CheckpointStorage::Result<CheckpointRestoreResult> restore_by_session(std::string session_id);
  // `time` in seconds, or milliseconds from 10^12 on.
  CheckpointStorage::Result<CheckpointRestoreResult> restore_by_timestamp(double time);

  // Nothing is recorded (and the id is 0) when checkpoints are disabled.
  CheckpointStorage::Result<std::int64_t> record_create(std::string session_id, std::string file_path,
                                                        std::string content);
  CheckpointStorage::Result<std::int64_t> record_modify(std::string session_id, std::string file_path,
                                                        std::string old_content, std::string new_content);

  bool enabled() const { return enabled_; }
  const std::filesystem::path& workspace_root() const { return workspace_root_; }
  const std::shared_ptr<CheckpointStorage>& storage() const { return storage_; }

 private:
  CheckpointManager(std::string user_id, std::filesystem::path root, std::shared_ptr<CheckpointStorage> storage,
                    bool enabled);
  CheckpointStorage::Result<CheckpointRestoreResult> revert_from(double start);

  std::string user_id_;
  std::filesystem::path workspace_root_;
  std::shared_ptr<CheckpointStorage> storage_;
  CheckpointRecorder recorder_;
  bool enabled_;
  std::atomic<bool> initialized_{false};
};

// "cp_" and the first 12 characters of a fresh random UUID.
std::string new_checkpoint_id();

}  // namespace vq_infra::checkpoint
