#include "infra/checkpoint/manager.h"

#include "infra/async/blocking.h"
#include "infra/fs/confine.h"
#include "infra/log/log.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>

namespace vq_infra::checkpoint {
namespace {

namespace stdfs = std::filesystem;
constexpr const char* kTarget = "vq_infra::checkpoint::manager";

enum class Form { Strict, Tolerant };

struct RevertOutcome {
  std::uint64_t reverted = 0;
  std::vector<std::string> restored, deleted;
  bool failure_marked = false;
  std::optional<std::string> stop_error;  // strict form: the first failure
};

// Rows come from a database file anyone could edit: only plain relative
// paths that stay inside the workspace (symlinks included) are touched.
std::expected<stdfs::path, std::string> workspace_file(const stdfs::path& root, const std::string& file_path) {
  const stdfs::path p(file_path);
  bool unsafe = p.is_absolute() || file_path.empty();
  for (const auto& part : p)
    if (part == "..") unsafe = true;
  if (!unsafe)
    if (auto r = vq_infra::fs::confine(root, file_path)) return *r;
  return std::unexpected("Refusing to restore a path outside the workspace: " + file_path);
}

std::expected<void, std::string> write_bytes(const stdfs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

void revert_one(const stdfs::path& root, const FileOperation& op, Form form, RevertOutcome& out) {
  const bool strict = form == Form::Strict;
  auto fail = [&](const std::string& strict_text, const std::string& cause) {
    if (strict) {
      out.stop_error = strict_text + ": " + cause;
    } else {
      VQ_WARN(kTarget, "Failed to restore file: {}: {}", op.file_path, cause);
      out.failure_marked = true;
    }
  };
  auto target = workspace_file(root, op.file_path);
  if (!target) {
    if (strict)
      out.stop_error = target.error();
    else
      fail("", target.error());
    return;
  }
  const stdfs::path& path = *target;
  std::error_code ec;
  switch (op.op_type) {
    case FileOperationType::Create:
      if (!stdfs::exists(path, ec)) return;
      if (!stdfs::remove(path, ec) || ec) {
        fail("Failed to delete created file: " + path.string(), ec.message());
        return;
      }
      out.deleted.push_back(op.file_path);
      if (strict)
        VQ_DEBUG(kTarget, "[Restore] Deleted created file: {}", path.string());
      else
        VQ_INFO(kTarget, "Restored file: {} (from create)", op.file_path);
      return;
    case FileOperationType::Modify:
    case FileOperationType::Delete: {
      const bool is_delete = op.op_type == FileOperationType::Delete;
      if (!op.old_content) {
        if (strict) {
          VQ_WARN(kTarget, "[Restore] No old content for {} operation: {}", is_delete ? "DELETE" : "MODIFY",
                  path.string());
        } else {
          VQ_WARN(kTarget, "Failed to restore file: {}: No old content", op.file_path);
          out.failure_marked = true;
        }
        return;
      }
      if (is_delete && path.has_parent_path()) {
        stdfs::create_directories(path.parent_path(), ec);
        if (ec && strict) {
          out.stop_error = "Failed to create parent directory: " + path.parent_path().string() + ": " + ec.message();
          return;
        }
      }
      if (auto w = write_bytes(path, *op.old_content); !w) {
        fail(is_delete ? "Failed to recreate deleted file: " + path.string()
                       : "Failed to restore modified file: " + path.string(),
             w.error());
        return;
      }
      out.restored.push_back(op.file_path);
      if (strict)
        VQ_DEBUG(kTarget, "[Restore] {} file: {}", is_delete ? "Recreated deleted" : "Restored modified",
                 path.string());
      else
        VQ_INFO(kTarget, "Restored file: {} (from {})", op.file_path, is_delete ? "delete" : "modify");
      return;
    }
  }
}

// Reverts the rows in list order on the blocking pool.
boost::asio::awaitable<RevertOutcome> revert_all(stdfs::path root, std::vector<FileOperation> ops, Form form) {
  auto work = [root = std::move(root), ops = std::move(ops), form] {
    RevertOutcome out;
    for (const auto& op : ops) {
      ++out.reverted;
      revert_one(root, op, form, out);
      if (out.stop_error) break;
    }
    return out;
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

std::pair<double, double> time_range(const std::vector<FileOperation>& ops) {
  auto [lo, hi] = std::ranges::minmax_element(ops, {}, &FileOperation::timestamp);
  return {lo->timestamp, hi->timestamp};
}

}  // namespace

std::string new_checkpoint_id() {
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
  stdfs::path db_path = "/tmp/dummy.db";
  if (enabled) {
    const stdfs::path folder = workspace_root / checkpoint_folder;
    auto make_folder = [folder] {
      std::error_code ec;
      stdfs::create_directories(folder, ec);
      return ec.message();
    };
    std::error_code probe;
    const std::string err = co_await vq_infra::blocking(std::move(make_folder));
    if (!stdfs::is_directory(folder, probe))
      co_return std::unexpected(CheckpointError{"Failed to create checkpoint directory: " + err});
    db_path = folder / "metadata.db";
  } else {
    VQ_INFO(kTarget, "Checkpoint system is disabled by configuration");
  }
  auto open = [db_path] { return CheckpointStorage::open(db_path); };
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
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto record = co_await storage_->create_checkpoint(session_id, id, now, std::move(description));
  if (!record) co_return record;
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
  if (!*checkpoint) {
    result.success = false;
    result.error = "Checkpoint not found: " + checkpoint_id;
    co_return result;
  }
  const double created_at = (*checkpoint)->created_at;
  auto ops = co_await storage_->get_operations_after_checkpoint(created_at);
  if (!ops) co_return std::unexpected(ops.error());
  if (ops->empty()) {
    VQ_INFO(kTarget, "Already at checkpoint {}, no operations to revert", checkpoint_id);
    co_return result;
  }
  auto outcome = co_await revert_all(workspace_root_, std::move(*ops), Form::Strict);
  if (outcome.stop_error) co_return std::unexpected(CheckpointError{*outcome.stop_error});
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
  const auto [lo, hi] = time_range(*ops);
  VQ_INFO(kTarget,
          "Found {} operations from timestamp {:.2f} onwards (range: {:.2f} to {:.2f}). Reverting all operations to "
          "restore to earlier state...",
          ops->size(), start, lo, hi);
  auto outcome = co_await revert_all(workspace_root_, std::move(*ops), Form::Tolerant);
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
  if (*start) {
    auto checkpoint = co_await storage_->get_checkpoint_before_session(**start);
    if (!checkpoint) co_return std::unexpected(checkpoint.error());
    if (*checkpoint) {
      VQ_INFO(kTarget, "Found checkpoint {} (created_at={:.2f}) before session {}, restoring to that checkpoint...",
              (*checkpoint)->id, (*checkpoint)->created_at, session_id);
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
  const double first = time_range(*ops).first;
  auto result = co_await revert_from(first);
  if (result)
    VQ_INFO(kTarget, "Restore completed: {} operations, {} files restored, {} files deleted",
            result->operations_reverted, result->restored_files.size(), result->deleted_files.size());
  co_return result;
}

CheckpointStorage::Result<CheckpointRestoreResult> CheckpointManager::restore_by_timestamp(double time) {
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
