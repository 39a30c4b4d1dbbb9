#pragma once
// All git work of the server goes through GitBackend. Two implementations
// exist: Git2Backend (libgit2) and CommandBackend (the git program);
// create_git_backend picks one per caller from GIT_BACKEND. Back ends hold no
// state, so a caller creates one per request and drops it afterwards.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/services/git/error.h"
#include "server/services/git/types.h"

namespace vq_server::services::git {

template <class T>
using GitResult = boost::asio::awaitable<std::expected<T, GitError>>;
using Path = std::filesystem::path;

// The to-commit of get_diff that stands for the working folder.
inline constexpr const char* kWorkingDir = "workingDir";

class GitBackend {
 public:
  virtual ~GitBackend() = default;

  virtual GitResult<std::string> current_branch(Path repo) = 0;
  virtual GitResult<bool> has_remote(Path repo) = 0;
  virtual GitResult<GitStatus> get_status(Path repo) = 0;
  virtual GitResult<void> refresh_index(Path repo) = 0;
  virtual GitResult<void> stage_all(Path repo) = 0;
  virtual GitResult<std::string> commit(Path repo, std::string message) = 0;
  virtual GitResult<CommitInfo> get_commit_info(Path repo, std::string commit) = 0;
  virtual GitResult<void> checkout(Path repo, std::string commit) = 0;
  virtual GitResult<bool> commit_exists(Path repo, std::string commit) = 0;
  virtual GitResult<void> stash(Path repo, std::string message) = 0;
  // Restores the newest stash entry into the working tree and drops it. Lets
  // a checkout that fails after its automatic stash give the changes back.
  virtual GitResult<void> stash_pop(Path repo) = 0;
  virtual GitResult<std::vector<CommitInfo>> get_commits(Path repo, std::string branch,
                                                         std::uint64_t limit,
                                                         std::uint64_t offset) = 0;
  virtual GitResult<std::uint64_t> count_commits(Path repo, std::string branch) = 0;
  // The record the file comparison shows for a revision: the first commit of
  // its log. The library back end looks the name up as its log always did,
  // falling back to HEAD for a name it cannot find; the commit log itself
  // refuses such a name.
  virtual GitResult<CommitInfo> commit_record(Path repo, std::string revision);
  virtual GitResult<std::string> get_diff(Path repo, std::string file, std::string from,
                                          std::string to) = 0;
  virtual GitResult<std::string> get_file_content_at_commit(Path repo, std::string file,
                                                            std::string commit) = 0;
  virtual GitResult<void> clone_repository(std::string url, Path target,
                                           std::optional<CloneCredentials> credentials = std::nullopt) = 0;
  virtual GitResult<void> clone_repository_branch(std::string url, Path target, std::string branch,
                                                  std::optional<CloneCredentials> credentials = std::nullopt) = 0;
  virtual GitResult<void> init_repository(Path repo) = 0;
  virtual GitResult<void> set_config(Path repo, std::string key, std::string value) = 0;
  virtual GitResult<std::string> get_config(Path repo, std::string key) = 0;
  virtual GitResult<void> set_global_config(std::string key, std::string value) = 0;
  virtual GitResult<std::string> get_global_config(std::string key) = 0;
  virtual GitResult<void> clean_staging_area(Path repo) = 0;
  virtual GitResult<std::optional<std::string>> head_commit_hash(Path repo) = 0;
  virtual GitResult<bool> is_file_tracked(Path repo, std::string file) = 0;
  virtual GitResult<bool> file_has_changes(Path repo, std::string file) = 0;
  virtual GitResult<std::optional<std::string>> last_commit_for_file(Path repo,
                                                                     std::string file) = 0;
  virtual GitResult<std::vector<std::string>> get_changed_files(Path repo, std::string commit) = 0;
};

// A new back end of the kind GIT_BACKEND names: "command" or "binary" (any
// letter case) run the git program, everything else uses libgit2. The
// variable is read on every call.
std::unique_ptr<GitBackend> create_git_backend();

// Clone sources are limited to the usual transports (http, https, ssh, git,
// file, scp-like "host:path" and local paths); remote helpers such as
// "ext::" and anything that git could read as an option are refused.
std::expected<void, GitError> check_clone_url(std::string_view url);

}  // namespace vq_server::services::git
