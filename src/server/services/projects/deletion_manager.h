#pragma once
// Deleting project folders in the background: DELETE records the job and
// answers at once; a fixed number of worker threads take jobs in queue order
// and remove the folders. Records live in memory only, the newest 1000.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/json/json.h"

namespace vq_server::services::projects {

using SystemTime = std::chrono::system_clock::time_point;

struct DeletionRecord {
  std::string project_id;
  std::filesystem::path project_path;
  SystemTime queued_at;
  std::optional<SystemTime> started_at;
  std::optional<SystemTime> completed_at;
  std::optional<std::string> error;

  std::string status() const;
};

class ProjectDeletionManager {
 public:
  static constexpr std::size_t kHistoryLimit = 1000;

  // Starts `worker_count` workers at once; they run until the manager is destroyed.
  explicit ProjectDeletionManager(std::size_t worker_count);
  ~ProjectDeletionManager();
  ProjectDeletionManager(const ProjectDeletionManager&) = delete;
  ProjectDeletionManager& operator=(const ProjectDeletionManager&) = delete;

  // Records the deletion and queues it; gives the queue size and the record.
  std::pair<std::size_t, DeletionRecord> queue_deletion(std::string project_id, std::filesystem::path folder);
  std::size_t queue_size() const;
  std::optional<vq_infra::json::Json> status(const std::string& project_id) const;
  vq_infra::json::Json stats() const;

  // Removes one folder without following links; "Failed to delete directory: <quoted>".
  static std::expected<void, std::string> delete_directory(const std::filesystem::path& folder);

 private:
  void run_worker(std::size_t id);
  std::size_t queue_size_locked() const;

  const std::size_t worker_count_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<DeletionRecord> queue_;
  std::map<std::string, DeletionRecord> records_;
  std::deque<std::string> record_order_;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

// RFC 3339 in UTC with "+00:00" and the fewest fraction digits (none, 3, 6, 9).
std::string rfc3339(SystemTime time);

}  // namespace vq_server::services::projects
