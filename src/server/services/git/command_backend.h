#pragma once
// GitBackend over the git program: each operation runs git as child processes
// with fixed argument lists and reads what it prints. Client values that git
// could read as options are refused; revisions and paths are separated from
// options with "--end-of-options" and "--".
#include "server/services/git/backend.h"

namespace vq_server::services::git {

class CommandBackend final : public GitBackend {
 public:
  GitResult<std::string> current_branch(Path repo) override;
  GitResult<bool> has_remote(Path repo) override;
  GitResult<GitStatus> get_status(Path repo) override;
  GitResult<void> refresh_index(Path repo) override;
  GitResult<void> stage_all(Path repo) override;
  GitResult<std::string> commit(Path repo, std::string message) override;
  GitResult<CommitInfo> get_commit_info(Path repo, std::string commit) override;
  GitResult<void> checkout(Path repo, std::string commit) override;
  GitResult<bool> commit_exists(Path repo, std::string commit) override;
  GitResult<void> stash(Path repo, std::string message) override;
  GitResult<void> stash_pop(Path repo) override;
  GitResult<std::vector<CommitInfo>> get_commits(Path repo, std::string branch,
                                                 std::uint64_t limit,
                                                 std::uint64_t offset) override;
  GitResult<std::uint64_t> count_commits(Path repo, std::string branch) override;
  GitResult<std::string> get_diff(Path repo, std::string file, std::string from,
                                  std::string to) override;
  GitResult<std::string> get_file_content_at_commit(Path repo, std::string file,
                                                    std::string commit) override;
  GitResult<void> clone_repository(std::string url, Path target,
                                   std::optional<CloneCredentials> credentials = std::nullopt) override;
  GitResult<void> clone_repository_branch(std::string url, Path target, std::string branch,
                                          std::optional<CloneCredentials> credentials = std::nullopt) override;
  GitResult<void> init_repository(Path repo) override;
  GitResult<void> set_config(Path repo, std::string key, std::string value) override;
  GitResult<std::string> get_config(Path repo, std::string key) override;
  GitResult<void> set_global_config(std::string key, std::string value) override;
  GitResult<std::string> get_global_config(std::string key) override;
  GitResult<void> clean_staging_area(Path repo) override;
  GitResult<std::optional<std::string>> head_commit_hash(Path repo) override;
  GitResult<bool> is_file_tracked(Path repo, std::string file) override;
  GitResult<bool> file_has_changes(Path repo, std::string file) override;
  GitResult<std::optional<std::string>> last_commit_for_file(Path repo, std::string file) override;
  GitResult<std::vector<std::string>> get_changed_files(Path repo, std::string commit) override;
};

// Reads the output of `git status --porcelain -z` into the status lists.
GitStatus parse_porcelain_status(std::string_view output);

}  // namespace vq_server::services::git
