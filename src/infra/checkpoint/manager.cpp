/*
 * Records file writes into checkpoint storage and undoes them. A restore reads the rows recorded
 * after a point in time, reverts them on the workspace on the blocking pool, then deletes those
 * rows and the later checkpoints from storage. restore_to_checkpoint uses the strict form, which
 * ends at the first failed write or removal and keeps every row. revert_from uses the tolerant
 * form, which logs failures, carries on and still deletes the rows. restore_by_session and
 * restore_by_timestamp look for an earlier checkpoint first and otherwise fall back to
 * revert_from; every row's path is checked before any file is touched.
 */
#include "infra/checkpoint/manager.h"

#include "infra/async/blocking.h"
#include "infra/fs/beneath.h"
#include "infra/fs/confine.h"
#include "infra/log/log.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace vq_infra::checkpoint {
namespace {

namespace stdfs = std::filesystem;
constexpr const char* kTarget = "vq_infra::checkpoint::manager";

// Strict returns the first failed write or removal as an error and ends the batch; Tolerant logs
// it, sets failure_marked and goes on with the next row.
enum class Form { Strict, Tolerant };

struct RevertOutcome {
  // Rows attempted, counting rows that changed nothing and the row a strict stop ended on.
  std::uint64_t reverted = 0;
  std::vector<std::string> restored, deleted;
  bool failure_marked = false;
  std::optional<std::string> stop_error;  // strict form: the first failure
  std::optional<std::string> refused;     // a row whose path was refused: nothing was touched
};

// Rows come from a database file anyone could edit: only plain relative
// paths are taken, and only when they lead to a place inside the workspace
// (links that stay inside included). A created file's own name is removed
// itself, so only the folders above it must stay inside; a file to write
// back must lead inside as a whole. Nothing is touched here.
std::expected<stdfs::path, std::string> checked_row_path(const vq_infra::fs::Beneath& root, const FileOperation& op) {
  const std::string& file_path = op.file_path;
  const stdfs::path p(file_path);
  // Refused here, for example: "/etc/x" (absolute), "" (empty) and "a/../b" (a ".." part anywhere
  // in the path).
  bool unsafe = p.is_absolute() || file_path.empty() || vq_infra::fs::has_nul(file_path);
  for (const auto& part : p)
    if (part == "..") unsafe = true;
  // Modify and Delete rows write a file back, so confine must accept the whole path; a Create row
  // is only removed by name, and only its folders are checked below.
  const bool written_through = op.op_type != FileOperationType::Create;
  if (!unsafe && (!written_through || vq_infra::fs::confine(root.real_root(), file_path))) {
    // The kernel's judgement of the folders above, where they exist yet.
    auto parent = root.parent(p);
    // A missing folder is accepted: a deleted file's folders may be gone too, and the Delete
    // branch of revert_one makes them again beneath the root.
    if (parent || parent.error() == std::errc::no_such_file_or_directory) return p;
  }
  return std::unexpected("Refusing to restore a path outside the workspace: " + file_path);
}

void revert_one(const vq_infra::fs::Beneath& root, const stdfs::path& rel, const FileOperation& op, Form form,
                RevertOutcome& out) {
  const bool strict = form == Form::Strict;
  const stdfs::path shown = root.real_root() / rel;
  // Strict keeps the failure text, which ends the loop in revert_all; tolerant logs and marks it,
  // and the loop goes on.
  auto fail = [&](const std::string& strict_text, const std::string& cause) {
    if (strict) {
      out.stop_error = strict_text + ": " + cause;
    } else {
      VQ_WARN(kTarget, "Failed to restore file: {}: {}", op.file_path, cause);
      out.failure_marked = true;
    }
  };
  switch (op.op_type) {
    case FileOperationType::Create: {
      // The name itself goes: a link standing there now is removed, never
      // the file it points to; a folder standing there now is left alone.
      const auto ec = root.remove_file(rel);
      // A created file that is already gone counts as done and is not listed as deleted.
      if (ec == std::errc::no_such_file_or_directory) return;
      if (ec == std::errc::is_a_directory) {
        VQ_WARN(kTarget, "[Restore] A folder now stands at created file {}; left in place", op.file_path);
        return;
      }
      if (ec) {
        fail("Failed to delete created file: " + shown.string(), ec.message());
        return;
      }
      out.deleted.push_back(op.file_path);
      if (strict)
        VQ_DEBUG(kTarget, "[Restore] Deleted created file: {}", shown.string());
      else
        VQ_INFO(kTarget, "Restored file: {} (from create)", op.file_path);
      return;
    }
    case FileOperationType::Modify:
    case FileOperationType::Delete: {
      const bool is_delete = op.op_type == FileOperationType::Delete;
      // A row without old content is skipped in both forms; even the strict form only warns here
      // and leaves stop_error unset.
      if (!op.old_content) {
        if (strict) {
          VQ_WARN(kTarget, "[Restore] No old content for {} operation: {}", is_delete ? "DELETE" : "MODIFY",
                  shown.string());
        } else {
          VQ_WARN(kTarget, "Failed to restore file: {}: No old content", op.file_path);
          out.failure_marked = true;
        }
        return;
      }
      if (is_delete) {
        // In the tolerant form a failed folder creation is not reported here; the write below is
        // still attempted.
        if (auto ec = root.create_directories(rel.parent_path()); ec && strict) {
          out.stop_error =
              "Failed to create parent directory: " + shown.parent_path().string() + ": " + ec.message();
          return;
        }
      }
      if (auto ec = root.replace_file(rel, *op.old_content)) {
        fail(is_delete ? "Failed to recreate deleted file: " + shown.string()
                       : "Failed to restore modified file: " + shown.string(),
             ec.message());
        return;
      }
      out.restored.push_back(op.file_path);
      if (strict)
        VQ_DEBUG(kTarget, "[Restore] {} file: {}", is_delete ? "Recreated deleted" : "Restored modified",
                 shown.string());
      else
        VQ_INFO(kTarget, "Restored file: {} (from {})", op.file_path, is_delete ? "delete" : "modify");
      return;
    }
  }
}

// Reverts the rows in list order on the blocking pool, all or nothing as
// far as their paths go: every row is checked first, and one refused row
// leaves every file (and every row) as it was.
boost::asio::awaitable<RevertOutcome> revert_all(stdfs::path root_dir, std::vector<FileOperation> ops, Form form) {
  auto work = [root_dir = std::move(root_dir), ops = std::move(ops), form] {
    RevertOutcome out;
    auto root = vq_infra::fs::Beneath::open_root(root_dir);
    if (!root) {
      out.refused = "Failed to open the workspace: " + root.error().message();
      return out;
    }
    // The first pass checks every row; one refusal returns before the second pass, so no file is
    // touched.
    std::vector<stdfs::path> paths;
    paths.reserve(ops.size());
    for (const auto& op : ops) {
      auto rel = checked_row_path(*root, op);
      if (!rel) {
        out.refused = rel.error();
        return out;
      }
      paths.push_back(std::move(*rel));
    }
    // Rows are applied in the order storage returned them; after a strict stop, later rows and
    // their files are left as they are.
    for (std::size_t i = 0; i < ops.size(); ++i) {
      ++out.reverted;
      revert_one(*root, paths[i], ops[i], form, out);
      if (out.stop_error) break;
    }
    return out;
  };
  // The file work blocks, so it runs on the blocking pool; the lambda owns its own root path and
  // rows.
  co_return co_await vq_infra::blocking(std::move(work));
}

// Precondition: ops is not empty, since minmax_element gives end for an empty range; both callers
// check for empty first.
std::pair<double, double> time_range(const std::vector<FileOperation>& ops) {
  auto [lo, hi] = std::ranges::minmax_element(ops, {}, &FileOperation::timestamp);
  return {lo->timestamp, hi->timestamp};
}

}  // namespace

std::string new_checkpoint_id() {
  // A UUID's text form has 36 characters in 8-4-4-4-12 groups, so the first 12 are 8 hex digits, a
  // hyphen and 3 more; with the prefix, the id has 15 characters.
  return "cp_" + boost::uuids::to_string(boost::uuids::random_generator()()).substr(0, 12);
}

CheckpointManager::CheckpointManager(std::string user_id, stdfs::path root, std::shared_ptr<CheckpointStorage> storage,
                                     bool enabled)
    : user_id_(std::move(user_id)),
      workspace_root_(std::move(root)),
      storage_(storage),
      recorder_(std::move(storage)),
      enabled_(enabled) {}

boost::asio::awaitable<std::expected<std::shared_ptr<CheckpointManager>, CheckpointError>> CheckpointManager::create(
    std::string user_id, stdfs::path workspace_root, std::string checkpoint_folder, bool enabled) {
  // With checkpoints disabled, no folder is made beneath the workspace; storage opens at this
  // fixed path, and create skips initialize.
  stdfs::path db_path = "/tmp/dummy.db";
  if (enabled) {
    // Made beneath the workspace and opened where it really is: a link in
    // the way that leads outside is refused, not written through.
    auto make_folder = [workspace_root, checkpoint_folder] {
      return vq_infra::fs::make_folder_beneath(workspace_root, checkpoint_folder);
    };
    auto folder = co_await vq_infra::blocking(std::move(make_folder));
    if (!folder)
      co_return std::unexpected(CheckpointError{"Failed to create checkpoint directory: " + folder.error().message()});
    db_path = *folder / "metadata.db";
  } else {
    VQ_INFO(kTarget, "Checkpoint system is disabled by configuration");
  }
  auto open = [db_path] { return CheckpointStorage::shared(db_path); };
  auto storage = co_await vq_infra::blocking(std::move(open));
  if (!storage) co_return std::unexpected(storage.error());
  std::shared_ptr<CheckpointManager> manager(
      new CheckpointManager(std::move(user_id), std::move(workspace_root), std::move(*storage), enabled));
  // Without the tables the first conversation's writes could not be recorded.
  if (enabled)
    if (auto init = co_await manager->initialize(); !init) co_return std::unexpected(init.error());
  co_return manager;
}

CheckpointStorage::Result<void> CheckpointManager::initialize() {
  // After a success, later calls return at once; a failed call leaves the flag clear, so the next
  // call tries again.
  if (initialized_.load()) co_return std::expected<void, CheckpointError>{};
  auto r = co_await storage_->initialize();
  if (!r) co_return r;
  initialized_.store(true);
  VQ_INFO(kTarget, "Checkpoint system initialized for workspace: {}", workspace_root_.string());
  co_return r;
}

CheckpointStorage::Result<std::optional<CheckpointRecord>> CheckpointManager::create_checkpoint(
    std::string session_id, std::string description) {
  const std::string id = new_checkpoint_id();
  auto record = co_await storage_->create_checkpoint(session_id, id, std::move(description));
  if (!record) co_return record;
  // An empty record means storage made no checkpoint; it is logged as nothing pending and passed
  // back as success.
  if (!*record) {
    VQ_DEBUG(kTarget, "No pending operations for session {}", session_id);
    co_return record;
  }
  const auto& r = **record;
  VQ_INFO(kTarget, "Created checkpoint {} for session {}: {} operations, {} files, {} bytes", r.id, session_id,
          r.operation_count, r.files_affected, r.total_size);
  co_return record;
}

CheckpointStorage::Result<CheckpointRestoreResult> CheckpointManager::restore_to_checkpoint(std::string checkpoint_id) {
  auto checkpoint = co_await storage_->get_checkpoint(checkpoint_id);
  if (!checkpoint) co_return std::unexpected(checkpoint.error());
  CheckpointRestoreResult result;
  result.checkpoint_id = checkpoint_id;
  // An unknown id gives a failed result, not an error, so a caller can tell a bad id from a
  // storage fault.
  if (!*checkpoint) {
    result.success = false;
    result.error = "Checkpoint not found: " + checkpoint_id;
    co_return result;
  }
  const double created_at = (*checkpoint)->created_at;
  auto ops = co_await storage_->get_operations_after_checkpoint(created_at);
  if (!ops) co_return std::unexpected(ops.error());
  // No rows after the checkpoint: success with nothing reverted, and nothing deleted from storage.
  if (ops->empty()) {
    VQ_INFO(kTarget, "Already at checkpoint {}, no operations to revert", checkpoint_id);
    co_return result;
  }
  auto outcome = co_await revert_all(workspace_root_, std::move(*ops), Form::Strict);
  // On a refusal or a strict stop, storage keeps every row, so the same restore can run again;
  // files already reverted before a stop stay reverted.
  if (outcome.refused) co_return std::unexpected(CheckpointError{*outcome.refused});
  if (outcome.stop_error) co_return std::unexpected(CheckpointError{*outcome.stop_error});
  // Rows are deleted only after every file was reverted, so in this form storage never drops a row
  // whose revert failed.
  if (auto d = co_await storage_->delete_operations_after_checkpoint(created_at); !d) co_return std::unexpected(d.error());
  if (auto d = co_await storage_->delete_checkpoints_after_checkpoint(created_at); !d) co_return std::unexpected(d.error());
  VQ_INFO(kTarget, "Restored to checkpoint {}: {} operations reverted, {} files restored, {} files deleted",
          checkpoint_id, outcome.reverted, outcome.restored.size(), outcome.deleted.size());
  result.operations_reverted = outcome.reverted;
  result.restored_files = std::move(outcome.restored);
  result.deleted_files = std::move(outcome.deleted);
  co_return result;
}

CheckpointStorage::Result<CheckpointRestoreResult> CheckpointManager::revert_from(double start) {
  auto ops = co_await storage_->get_operations_after_timestamp(start);
  if (!ops) co_return std::unexpected(ops.error());
  CheckpointRestoreResult result;
  if (ops->empty()) {
    VQ_INFO(kTarget,
            "No operations found at or after timestamp {:.2f}. Workspace is already at or before the target state "
            "(no restore needed).",
            start);
    co_return result;
  }
  // lo and hi only feed the log; the rows are reverted in the order storage gave them.
  const auto [lo, hi] = time_range(*ops);
  VQ_INFO(kTarget,
          "Found {} operations from timestamp {:.2f} onwards (range: {:.2f} to {:.2f}). Reverting all operations to "
          "restore to earlier state...",
          ops->size(), start, lo, hi);
  auto outcome = co_await revert_all(workspace_root_, std::move(*ops), Form::Tolerant);
  // A refused path gives a failed result with no file or row touched; restore_to_checkpoint
  // returns the same case as an error instead.
  if (outcome.refused) {
    VQ_WARN(kTarget, "Restore refused, nothing reverted: {}", *outcome.refused);
    result.success = false;
    result.error = *outcome.refused;
    co_return result;
  }
  // Rows are deleted even when some files failed, so those files cannot be reverted again from
  // them; success is then false and error names the partial failure.
  if (auto d = co_await storage_->delete_operations_after_timestamp(start); !d) co_return std::unexpected(d.error());
  if (auto d = co_await storage_->delete_checkpoints_after_timestamp(start); !d) co_return std::unexpected(d.error());
  result.success = !outcome.failure_marked;
  result.operations_reverted = outcome.reverted;
  result.restored_files = std::move(outcome.restored);
  result.deleted_files = std::move(outcome.deleted);
  if (outcome.failure_marked) result.error = "Some file operations failed";
  co_return result;
}

CheckpointStorage::Result<CheckpointRestoreResult> CheckpointManager::restore_by_session(std::string session_id) {
  VQ_INFO(kTarget, "Attempting restore by session: {}", session_id);
  auto start = co_await storage_->get_session_start_timestamp(session_id);
  if (!start) co_return std::unexpected(start.error());
  // A session without a recorded start skips the checkpoint lookup and goes straight to the
  // session's rows.
  if (*start) {
    auto checkpoint = co_await storage_->get_checkpoint_before_session(**start);
    if (!checkpoint) co_return std::unexpected(checkpoint.error());
    if (*checkpoint) {
      VQ_INFO(kTarget, "Found checkpoint {} (created_at={:.2f}) before session {}, restoring to that checkpoint...",
              (*checkpoint)->id, (*checkpoint)->created_at, session_id);
      // The nearest checkpoint before the session's start decides the restore; the session's own
      // rows are not read.
      co_return co_await restore_to_checkpoint((*checkpoint)->id);
    }
  }
  VQ_INFO(kTarget, "No checkpoint found before session {}. Will revert all operations from this session onwards...",
          session_id);
  auto ops = co_await storage_->get_operations_by_session(session_id);
  if (!ops) co_return std::unexpected(ops.error());
  if (ops->empty()) {
    VQ_INFO(kTarget,
            "No operations found for session {}. Session may not exist or has no recorded operations (no restore "
            "needed).",
            session_id);
    co_return CheckpointRestoreResult{};
  }
  // The session's earliest row is the start point, and revert_from takes every row from then on,
  // rows of later sessions included.
  const double first = time_range(*ops).first;
  auto result = co_await revert_from(first);
  if (result)
    VQ_INFO(kTarget, "Restore completed: {} operations, {} files restored, {} files deleted",
            result->operations_reverted, result->restored_files.size(), result->deleted_files.size());
  co_return result;
}

CheckpointStorage::Result<CheckpointRestoreResult> CheckpointManager::restore_by_timestamp(double time) {
  // Values of 1e12 and above are taken as milliseconds: 1e12 itself becomes 1e9 seconds, while 1e9
  // stays as it is.
  if (time >= 1e12) {
    time /= 1000.0;
    VQ_DEBUG(kTarget, "Converted millisecond timestamp to seconds: {:.2f}", time);
  }
  VQ_INFO(kTarget, "Attempting restore by timestamp: {:.2f}", time);
  auto checkpoint = co_await storage_->get_checkpoint_before_timestamp(time);
  if (!checkpoint) co_return std::unexpected(checkpoint.error());
  if (*checkpoint) {
    VQ_INFO(kTarget,
            "Found checkpoint {} (created_at={:.2f}) before target timestamp {:.2f}, restoring to that checkpoint...",
            (*checkpoint)->id, (*checkpoint)->created_at, time);
    // The restore goes to the checkpoint's own time, which may be earlier than the requested time,
    // so more may be reverted than asked for.
    co_return co_await restore_to_checkpoint((*checkpoint)->id);
  }
  VQ_INFO(kTarget, "No checkpoint found before timestamp {:.2f}. Will attempt to revert all operations from this "
                   "timestamp onwards.",
          time);
  auto result = co_await revert_from(time);
  if (result && result->operations_reverted > 0)
    VQ_INFO(kTarget,
            "Successfully restored to before timestamp {:.2f}: {} operations reverted, {} files restored, {} files "
            "deleted. Workspace now at state before t={:.2f}",
            time, result->operations_reverted, result->restored_files.size(), result->deleted_files.size(), time);
  co_return result;
}

CheckpointStorage::Result<std::int64_t> CheckpointManager::record_create(std::string session_id, std::string file_path,
                                                                        std::string content) {
  // Disabled: nothing is recorded, and 0 is returned without touching storage.
  if (!enabled_) co_return std::int64_t{0};
  co_return co_await recorder_.record_create(std::move(session_id), std::move(file_path), std::move(content));
}

CheckpointStorage::Result<std::int64_t> CheckpointManager::record_modify(std::string session_id, std::string file_path,
                                                                        std::string old_content,
                                                                        std::string new_content) {
  if (!enabled_) co_return std::int64_t{0};
  co_return co_await recorder_.record_modify(std::move(session_id), std::move(file_path), std::move(old_content),
                                             std::move(new_content));
}

}  // namespace vq_infra::checkpoint
