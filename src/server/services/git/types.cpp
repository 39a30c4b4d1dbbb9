/*
 * Turns the git records into ordered JSON, so keys come out in the order they are assigned here.
 * The status and commit-list forms reuse the per-file and per-commit forms.
 */
#include "server/services/git/types.h"

namespace vq_server::services::git {

nlohmann::ordered_json to_json(const CommitInfo& commit) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["hash"] = commit.hash;
  out["message"] = commit.message;
  out["author"] = commit.author;
  out["date"] = commit.date;
  // An absent timestamp means no key at all, not null.
  if (commit.timestamp) out["timestamp"] = *commit.timestamp;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<GitFileStatus>& files) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& file : files) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["path"] = file.path;
    entry["status"] = file.status;
    out.push_back(std::move(entry));
  }
  return out;
}

nlohmann::ordered_json to_json(const GitStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["branch"] = status.branch;
  out["staged"] = to_json(status.staged);
  out["unstaged"] = to_json(status.unstaged);
  // Untracked paths are plain strings, so this array holds bare paths, not path and status
  // objects.
  out["untracked"] = status.untracked;
  out["hasChanges"] = status.has_changes;
  out["hasRemote"] = status.has_remote;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<CommitInfo>& commits) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& commit : commits) out.push_back(to_json(commit));
  return out;
}

}  // namespace vq_server::services::git
