#pragma once
// The records git operations return, and their JSON forms (keys in wire order).
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vq_server::services::git {

// User name and password (or token) for a clone over HTTP(S). They reach git
// through a credential callback (library) or a credential helper that reads
// them from the child's environment (program), so they never appear in the
// remote URL, the repository's configuration or the process list.
struct CloneCredentials {
  std::string username;
  std::string password;
};

// One changed path; `status` is a one-letter code.
struct GitFileStatus {
  std::string path;
  std::string status;

  bool operator==(const GitFileStatus&) const = default;
};

struct GitStatus {
  std::string branch;
  std::vector<GitFileStatus> staged;
  std::vector<GitFileStatus> unstaged;
  std::vector<std::string> untracked;
  bool has_changes = false;
  bool has_remote = false;
};

struct CommitInfo {
  std::string hash;
  std::string message;
  std::string author;
  std::string date;
  std::optional<std::string> timestamp;  // seconds since 1970; left out of JSON when absent

  bool operator==(const CommitInfo&) const = default;
};

nlohmann::ordered_json to_json(const CommitInfo& commit);
nlohmann::ordered_json to_json(const std::vector<GitFileStatus>& files);
nlohmann::ordered_json to_json(const GitStatus& status);
nlohmann::ordered_json to_json(const std::vector<CommitInfo>& commits);

}  // namespace vq_server::services::git
