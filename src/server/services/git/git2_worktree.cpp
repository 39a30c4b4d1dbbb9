// Library back end: branch, status, staging, commits, stash and checkout.
#include <fmt/format.h>

#include "server/services/git/git2_backend.h"
#include "server/services/git/git2_status.h"
#include "server/services/git/git2_support.h"

namespace vq_server::services::git {

using namespace git2;

namespace {

constexpr unsigned kIndexFlags = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED |
                                 GIT_STATUS_INDEX_DELETED | GIT_STATUS_INDEX_RENAMED |
                                 GIT_STATUS_INDEX_TYPECHANGE;
constexpr unsigned kWorktreeFlags =
    GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE;

// The first flag present, in this order, decides the letter; an entry in both
// the staged and unstaged lists therefore carries its index letter in both.
std::string status_letter(unsigned flags) {
  // An entry added and then edited (INDEX_NEW and WT_MODIFIED) yields "A" in both lists.
  // WT_TYPECHANGE has no row, so an entry whose only change is that flag gets "?".
  static constexpr std::pair<unsigned, const char*> kLetters[] = {
      {GIT_STATUS_INDEX_NEW, "A"},      {GIT_STATUS_INDEX_MODIFIED, "M"},
      {GIT_STATUS_INDEX_DELETED, "D"},  {GIT_STATUS_INDEX_RENAMED, "R"},
      {GIT_STATUS_INDEX_TYPECHANGE, "T"}, {GIT_STATUS_WT_MODIFIED, "M"},
      {GIT_STATUS_WT_DELETED, "D"}};
  for (auto [flag, letter] : kLetters)
    if (flags & flag) return letter;
  return "?";
}

// Whether any remote is configured: an entry "remote.<name>.url" or
// "remote.<name>.pushurl", which is what git_remote_list looks for. The
// configuration is read directly because git_remote_list matches entries
// with a regular expression that leaks PCRE2 match data for every entry that
// does not match (libgit2 1.5), which would grow the server by tens of
// kilobytes on each status request.
Result<bool> any_remote(git_repository* repo) {
  git_config* raw = nullptr;
  // A snapshot gives a fixed, read-only view of the configuration while it is iterated.
  VQ_GIT2_TRY(git_repository_config_snapshot(&raw, repo));
  Config config(raw);
  git_config_iterator* iterator_raw = nullptr;
  VQ_GIT2_TRY(git_config_iterator_new(&iterator_raw, config.get()));
  std::unique_ptr<git_config_iterator, decltype(&git_config_iterator_free)> iterator(
      iterator_raw, git_config_iterator_free);
  git_config_entry* entry = nullptr;
  for (;;) {
    int rc = git_config_next(&entry, iterator.get());
    // Reaching the end without a match means no remote is configured.
    if (rc == GIT_ITEROVER) return false;
    if (rc < 0) return fail(rc);
    std::string_view name = entry->name;
    if (name.starts_with("remote.") && (name.ends_with(".url") || name.ends_with(".pushurl")) &&
        name.size() > std::string_view("remote..url").size())
      return true;
  }
}

Result<Signature> agent_commit_signature(git_repository* repo) {
  git_signature* raw = nullptr;
  // With no usable identity in the configuration, commits and stashes fall back to the agent's
  // name and email.
  if (git_signature_default(&raw, repo) == 0) return Signature(raw);
  if (int rc = git_signature_now(&raw, kAgentName, kAgentEmail); rc < 0)
    return fail("Failed to create signature", rc);
  return Signature(raw);
}

Result<Commit> lookup_commit(git_repository* repo, const std::string& text) {
  auto oid = parse_oid(text);
  if (!oid) return Fail(oid.error());
  git_commit* raw = nullptr;
  VQ_GIT2_TRY(git_commit_lookup(&raw, repo, &*oid));
  return Commit(raw);
}

}  // namespace

GitResult<std::string> Git2Backend::current_branch(Path repo) {
  return run_repo_job<std::string>(std::move(repo), [](git_repository* r) -> Result<std::string> {
    git_reference* raw = nullptr;
    // An unborn or unreadable HEAD fails the job here, while get_status falls back to a branch
    // name.
    VQ_GIT2_TRY(git_repository_head(&raw, r));
    Reference head(raw);
    return head_shorthand(head.get());
  });
}

GitResult<bool> Git2Backend::has_remote(Path repo) {
  return run_repo_job<bool>(std::move(repo), [](git_repository* r) -> Result<bool> {
    return any_remote(r);
  });
}

GitResult<GitStatus> Git2Backend::get_status(Path repo) {
  return run_repo_job<GitStatus>(std::move(repo), [](git_repository* r) -> Result<GitStatus> {
    GitStatus status;
    git_reference* head_raw = nullptr;
    if (git_repository_head(&head_raw, r) == 0) {
      Reference head(head_raw);
      status.branch = head_shorthand(head.get());
    } else {
      // A new repository with no commits yet reports "main" instead of failing the status.
      status.branch = "main";
    }
    // A configuration read error counts as no remote rather than failing the whole status.
    status.has_remote = any_remote(r).value_or(false);

    auto items = collect_status(r, default_scan_split());
    if (!items) return Fail(items.error());
    for (const auto& [path, flags] : *items) {
      // Entries without a path, or whose path is not valid UTF-8, are left out of every list.
      if (path.empty() || !vq_infra::text::is_valid_utf8(path)) continue;
      // The three tests are independent, so one entry can appear in both the staged and unstaged
      // lists.
      if (flags & kIndexFlags) status.staged.push_back({path, status_letter(flags)});
      if (flags & kWorktreeFlags) status.unstaged.push_back({path, status_letter(flags)});
      if (flags & GIT_STATUS_WT_NEW) status.untracked.push_back(path);
    }
    status.has_changes =
        !status.staged.empty() || !status.unstaged.empty() || !status.untracked.empty();
    return status;
  });
}

GitResult<void> Git2Backend::refresh_index(Path repo) {
  return run_repo_job<void>(std::move(repo), [](git_repository* r) -> Result<void> {
    git_index* raw = nullptr;
    VQ_GIT2_TRY(git_repository_index(&raw, r));
    Index index(raw);
    // Force 1 reloads the index from disk even when the file looks unchanged, dropping any
    // in-memory state, and the write stores it back.
    VQ_GIT2_TRY(git_index_read(index.get(), 1));
    VQ_GIT2_TRY(git_index_write(index.get()));
    return {};
  });
}

GitResult<void> Git2Backend::stage_all(Path repo) {
  return run_repo_job<void>(std::move(repo), [](git_repository* r) { return stage_everything(r); });
}

GitResult<std::string> Git2Backend::commit(Path repo, std::string message) {
  return run_repo_job<std::string>(std::move(repo), [message = std::move(message)](
                                                        git_repository* r) -> Result<std::string> {
    git_index* index_raw = nullptr;
    VQ_GIT2_TRY(git_repository_index(&index_raw, r));
    Index index(index_raw);
    git_oid tree_id;
    // Writes the index contents as tree objects to the object database; any index libgit2 cannot
    // turn into a tree ends the job here.
    VQ_GIT2_TRY(git_index_write_tree(&tree_id, index.get()));
    git_tree* tree_raw = nullptr;
    VQ_GIT2_TRY(git_tree_lookup(&tree_raw, r, &tree_id));
    Tree tree(tree_raw);
    auto signature = agent_commit_signature(r);
    if (!signature) return Fail(signature.error());

    // An unreadable HEAD (an unborn branch) makes a root commit.
    Commit parent;
    git_reference* head_raw = nullptr;
    if (git_repository_head(&head_raw, r) == 0) {
      Reference head(head_raw);
      const git_oid* target = git_reference_target(head.get());
      if (target == nullptr) return Fail(GitError("HEAD has no target"));
      git_commit* parent_raw = nullptr;
      VQ_GIT2_TRY(git_commit_lookup(&parent_raw, r, target));
      parent.reset(parent_raw);
    }
    // The message reaches libgit2 through c_str, where an embedded NUL would silently cut it
    // short.
    if (auto ok = check_no_nul(message); !ok) return Fail(ok.error());
    // The array always has one slot; passing a count of 0 makes libgit2 ignore it when there is no
    // parent.
    const git_commit* parents[] = {parent.get()};
    git_oid id;
    // Updating "HEAD" moves the branch HEAD points at, or HEAD itself when detached, to the new
    // commit.
    VQ_GIT2_TRY(git_commit_create(&id, r, "HEAD", signature->get(), signature->get(), nullptr,
                                  message.c_str(), tree.get(), parent ? 1 : 0, parents));
    return oid_text(id);
  });
}

GitResult<CommitInfo> Git2Backend::get_commit_info(Path repo, std::string commit_id) {
  return run_repo_job<CommitInfo>(std::move(repo), [commit_id = std::move(commit_id)](
                                                       git_repository* r) -> Result<CommitInfo> {
    auto commit = lookup_commit(r, commit_id);
    if (!commit) return Fail(commit.error());
    // release hands ownership to commit_info_from_git, which frees the commit.
    return commit_info_from_git(commit->release());
  });
}

GitResult<void> Git2Backend::checkout(Path repo, std::string commit_id) {
  return run_repo_job<void>(std::move(repo), [commit_id = std::move(commit_id)](
                                                 git_repository* r) -> Result<void> {
    auto commit = lookup_commit(r, commit_id);
    if (!commit) return Fail(commit.error());
    git_tree* tree_raw = nullptr;
    VQ_GIT2_TRY(git_commit_tree(&tree_raw, commit->get()));
    Tree tree(tree_raw);
    git_checkout_options options;
    VQ_GIT2_TRY(git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION));
    // The files are checked out before HEAD moves, so a failed checkout leaves HEAD where it was.
    VQ_GIT2_TRY(git_checkout_tree(r, reinterpret_cast<const git_object*>(tree.get()), &options));
    // HEAD points straight at the commit afterwards, leaving no branch checked out.
    VQ_GIT2_TRY(git_repository_set_head_detached(r, git_commit_id(commit->get())));
    return {};
  });
}

GitResult<bool> Git2Backend::commit_exists(Path repo, std::string commit_id) {
  return run_repo_job<bool>(std::move(repo), [commit_id = std::move(commit_id)](
                                                 git_repository* r) -> Result<bool> {
    // Every lookup failure, a malformed id included, becomes false rather than an error.
    return lookup_commit(r, commit_id).has_value();
  });
}

GitResult<void> Git2Backend::stash(Path repo, std::string message) {
  return run_repo_job<void>(std::move(repo), [message = std::move(message)](
                                                 git_repository* r) -> Result<void> {
    auto signature = agent_commit_signature(r);
    if (!signature) return Fail(signature.error());
    if (auto ok = check_no_nul(message); !ok) return Fail(ok.error());
    git_oid id;
    // The stash commit's id is not needed, only whether saving succeeded.
    VQ_GIT2_TRY(git_stash_save(&id, r, signature->get(), message.c_str(), GIT_STASH_DEFAULT));
    return {};
  });
}

GitResult<void> Git2Backend::stash_pop(Path repo) {
  return run_repo_job<void>(std::move(repo), [](git_repository* r) -> Result<void> {
    // Index 0 is the most recent stash; null options take libgit2's defaults.
    VQ_GIT2_TRY(git_stash_pop(r, 0, nullptr));
    return {};
  });
}

}  // namespace vq_server::services::git
