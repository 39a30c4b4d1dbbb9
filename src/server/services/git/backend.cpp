/*
 * Picks the git back end from GIT_BACKEND, gives every back end a default commit_record built on
 * its own get_commits, and screens clone URLs before any back end sees them.
 */
#include "server/services/git/backend.h"

#include <cstdlib>

#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "server/services/git/command_backend.h"
#include "server/services/git/git2_backend.h"
#include "infra/text/utf8.h"

namespace vq_server::services::git {
namespace {

constexpr const char* kTarget = "vq_server::services::git::backend";

// Only ASCII letters can spell "command" or "binary", so ASCII lower-casing
// decides exactly as Unicode lower-casing would.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

GitResult<CommitInfo> GitBackend::commit_record(Path repo, std::string revision) {
  // Limit 1 at offset 0: the newest commit of the revision's log.
  auto commits = co_await get_commits(std::move(repo), revision, 1, 0);
  if (!commits) co_return std::unexpected(std::move(commits.error()));
  // An empty log is an error that names the revision.
  if (commits->empty()) co_return std::unexpected(GitError("No commit found for " + revision));
  co_return std::move(commits->front());
}

std::unique_ptr<GitBackend> create_git_backend() {
  const char* raw = vq_infra::process::env_setting("GIT_BACKEND");
  // Unset or not UTF-8 reads as empty, which selects libgit2.
  std::string value = raw != nullptr && vq_infra::text::is_valid_utf8(raw) ? lower_ascii(raw) : std::string();
  if (value == "command" || value == "binary") {
    VQ_INFO(kTarget, "Using CommandBackend (git binary) for git operations");
    return std::make_unique<CommandBackend>();
  }
  VQ_INFO(kTarget, "Using Git2Backend (libgit2) for git operations");
  return std::make_unique<Git2Backend>();
}

std::expected<void, GitError> check_clone_url(std::string_view url) {
  auto refuse = [&] {
    return std::unexpected(GitError(
        "Unsupported repository URL: only http(s), ssh, git, file URLs and paths are allowed"));
  };
  // A leading '-' would be read by git as an option.
  if (url.empty() || url.front() == '-') return refuse();
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string scheme = lower_ascii(std::string(url.substr(0, scheme_end)));
    static constexpr std::string_view kAllowed[] = {"http", "https", "ssh", "git", "file"};
    for (auto allowed : kAllowed)
      if (scheme == allowed) return {};
    return refuse();
  }
  // "<transport>::<address>" runs a remote helper (ext:: runs any command).
  if (url.find("::") != std::string_view::npos) return refuse();
  return {};
}

}  // namespace vq_server::services::git
