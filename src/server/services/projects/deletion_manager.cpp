/*
 * Runs a fixed pool of threads that delete queued project folders, and keeps a bounded history of
 * deletion records for status and stats queries. queue_deletion stores a record in records_, keyed
 * by project id with the id appended to record_order_ for eviction, and pushes a copy onto queue_.
 * A worker pops that copy, stamps started_at on both, deletes the folder without holding the lock,
 * then writes completed_at and any error back into the record. mutex_ guards all shared state, and
 * the destructor sets stopping_, so tasks still queued at shutdown never run.
 */
#include "server/services/projects/deletion_manager.h"

#include <fmt/format.h>

#include <system_error>

#include "infra/log/log.h"
#include "server/services/files/common.h"
#include "server/services/projects/project_folder.h"

namespace vq_server::services::projects {

namespace fs = std::filesystem;
using vq_infra::json::Json;

namespace {
constexpr const char* kTarget = "vq_server::api::projects::deletion_manager";

std::int64_t millis_between(SystemTime from, SystemTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}
}  // namespace

// Splits the time into whole seconds and a non-negative nanosecond rest. For example, 1.5 s before
// the epoch gives nanos -1500000000, so seconds -1 and rest -500000000, which becomes seconds -2
// and rest 500000000.
std::string rfc3339(SystemTime time) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t rest = nanos % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return vq_server::services::files::rfc3339_utc(seconds, static_cast<std::uint32_t>(rest));
}

std::string DeletionRecord::status() const {
  // completed_at is checked first, so a finished task reports "failed" or "completed" whatever
  // else is set.
  if (completed_at) return error ? "failed" : "completed";
  if (started_at) return "in_progress";
  return "queued";
}

ProjectDeletionManager::ProjectDeletionManager(std::size_t worker_count) : worker_count_(worker_count) {
  VQ_INFO(kTarget, "Starting {} deletion workers", worker_count_);
  for (std::size_t id = 0; id < worker_count_; ++id) workers_.emplace_back([this, id] { run_worker(id); });
  VQ_INFO(kTarget, "Deletion workers started successfully");
  VQ_INFO(kTarget, "ProjectDeletionManager created with {} workers", worker_count_);
}

ProjectDeletionManager::~ProjectDeletionManager() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  workers_.clear();  // joins
}

std::pair<std::size_t, DeletionRecord> ProjectDeletionManager::queue_deletion(std::string project_id,
                                                                              fs::path folder) {
  DeletionRecord record{project_id, std::move(folder), std::chrono::system_clock::now(), {}, {}, {}};
  std::size_t size = 0;
  {
    std::lock_guard lock(mutex_);
    // The oldest ids are evicted before adding, even when their tasks are unstarted. Such a task
    // still runs from queue_, but the worker's later lookups find no record. A repeated id is
    // appended again to record_order_, its record is replaced, and its folder is queued twice.
    while (record_order_.size() >= kHistoryLimit) {
      records_.erase(record_order_.front());
      record_order_.pop_front();
    }
    record_order_.push_back(project_id);
    records_.insert_or_assign(project_id, record);
    queue_.push_back(record);
    size = queue_size_locked();
  }
  wake_.notify_one();
  VQ_INFO(kTarget, "Project {} queued for deletion (queue size: {})", project_id, size);
  return {size, std::move(record)};
}

// Counts records that have not started rather than queue_'s length, so evicted tasks are not
// counted. The caller must hold mutex_.
std::size_t ProjectDeletionManager::queue_size_locked() const {
  std::size_t count = 0;
  for (const auto& [id, record] : records_)
    if (!record.started_at) ++count;
  return count;
}

std::size_t ProjectDeletionManager::queue_size() const {
  std::lock_guard lock(mutex_);
  return queue_size_locked();
}

std::optional<Json> ProjectDeletionManager::status(const std::string& project_id) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(project_id);
  if (it == records_.end()) return std::nullopt;
  const DeletionRecord& r = it->second;
  Json out = Json::object();
  out["project_id"] = project_id;
  out["status"] = r.status();
  out["queued_at"] = rfc3339(r.queued_at);
  if (r.started_at) out["started_at"] = rfc3339(*r.started_at);
  if (r.completed_at) out["completed_at"] = rfc3339(*r.completed_at);
  if (r.started_at && r.completed_at)
    out["duration_seconds"] = static_cast<double>(millis_between(*r.started_at, *r.completed_at)) / 1000.0;
  if (r.error) out["error"] = *r.error;
  return out;
}

Json ProjectDeletionManager::stats() const {
  std::lock_guard lock(mutex_);
  Json out = Json::object();
  // "running" is constant and "active_workers" is the pool size, not the number of busy workers.
  out["running"] = true;
  out["worker_count"] = worker_count_;
  out["queue_size"] = queue_size_locked();
  out["total_tasks"] = records_.size();
  out["active_workers"] = worker_count_;
  return out;
}

std::expected<void, std::string> ProjectDeletionManager::delete_directory(const fs::path& folder) {
  std::error_code ec;
  // symlink_status does not follow a link at the folder's path, so a link counts as existing. A
  // missing path is logged and treated as success.
  const auto state = fs::symlink_status(folder, ec);
  if (!fs::exists(state)) {
    VQ_WARN(kTarget, "Project path does not exist: {}", quoted_path(folder));
    return {};
  }
  // Removed from the base's descriptor down, links never followed: a link
  // swapped in for a folder during the walk leads nowhere.
  if (auto failed = remove_project_folder(folder)) {
    VQ_DEBUG(kTarget, "Deleting {} failed: {}", quoted_path(folder), failed.message());
    return std::unexpected(fmt::format("Failed to delete directory: {}", quoted_path(folder)));
  }
  VQ_INFO(kTarget, "Successfully deleted project workspace: {}", quoted_path(folder));
  return {};
}

void ProjectDeletionManager::run_worker(std::size_t id) {
  VQ_INFO(kTarget, "Deletion worker {} started", id);
  while (true) {
    DeletionRecord task;
    {
      std::unique_lock lock(mutex_);
      // The predicate lets a worker wake both for shutdown and for new work. Because stopping_ is
      // checked first, remaining queued tasks are dropped.
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
      task.started_at = std::chrono::system_clock::now();
      if (auto it = records_.find(task.project_id); it != records_.end()) it->second.started_at = task.started_at;
    }
    VQ_INFO(kTarget, "Worker {} processing deletion: {}", id, task.project_id);
    // Runs outside the lock, so status queries and new queues are not blocked by a long deletion.
    auto done = delete_directory(task.project_path);
    if (!done) task.error = done.error();
    task.completed_at = std::chrono::system_clock::now();
    if (done) {
      VQ_INFO(kTarget, "Worker {} completed deletion: {} (duration: {:.2f}s)", id, task.project_id,
              static_cast<double>(millis_between(*task.started_at, *task.completed_at)) / 1000.0);
    } else {
      VQ_ERROR(kTarget, "Worker {} failed to delete {}: {}", id, task.project_id, *task.error);
    }
    std::lock_guard lock(mutex_);
    // The record is looked up again because it may have been evicted or replaced while the lock
    // was released.
    if (auto it = records_.find(task.project_id); it != records_.end()) {
      it->second.completed_at = task.completed_at;
      it->second.error = task.error;
    }
  }
  VQ_INFO(kTarget, "Deletion worker {} stopped", id);
}

}  // namespace vq_server::services::projects
