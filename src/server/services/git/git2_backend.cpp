// Library back end: repository set-up, configuration and file queries.
#include "server/services/git/git2_backend.h"

#include <fmt/format.h>

#include "server/services/git/git2_support.h"

namespace vq_server::services::git {

using namespace git2;

namespace {

// Answers a server's request for credentials once; a second request means
// they were refused, and giving them again would only loop.
int give_credentials(git_credential** out, const char*, const char*, unsigned int allowed, void* payload) {
  // The pair holds the credentials to offer and how many times this clone has already asked for
  // them.
  auto* state = static_cast<std::pair<const CloneCredentials*, int>*>(payload);
  // The post-increment lets the first plaintext request through (count 0) and passes on every
  // later one. Because of short-circuit evaluation, a request that doesn't allow user/password
  // neither counts nor gets credentials.
  if (!(allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) || state->second++ > 0) return GIT_PASSTHROUGH;
  return git_credential_userpass_plaintext_new(out, state->first->username.c_str(), state->first->password.c_str());
}

Result<void> clone(const std::string& url, const Path& target, const char* branch,
                   const std::optional<CloneCredentials>& credentials) {
  // Both checks run before any libgit2 call. c_str() would silently cut a URL that contains a NUL.
  if (auto ok = check_clone_url(url); !ok) return Fail(ok.error());
  if (auto ok = check_no_nul(url); !ok) return Fail(ok.error());
  git_clone_options options;
  VQ_GIT2_TRY(git_clone_options_init(&options, GIT_CLONE_OPTIONS_VERSION));
  // A null branch, as clone_repository passes, lets libgit2 check out the remote's default branch.
  options.checkout_branch = branch;
  // `asked` lives on this stack frame. git_clone runs synchronously, so the payload pointer stays
  // valid for every callback.
  std::pair<const CloneCredentials*, int> asked{nullptr, 0};
  if (credentials) {
    // The username and password reach libgit2 through c_str(), so an embedded NUL would shorten
    // them without any sign.
    if (credentials->username.find('\0') != std::string::npos ||
        credentials->password.find('\0') != std::string::npos)
      return Fail(GitError(kNulByteMessage));
    asked.first = &*credentials;
    options.fetch_opts.callbacks.credentials = &give_credentials;
    options.fetch_opts.callbacks.payload = &asked;
  }
  git_repository* raw = nullptr;
  VQ_GIT2_TRY(git_clone(&raw, url.c_str(), target.c_str(), &options));
  // Only the clone on disk matters, so the repository handle is released at once.
  git_repository_free(raw);
  return {};
}

Result<Config> repository_config(git_repository* repo) {
  git_config* raw = nullptr;
  if (int rc = git_repository_config(&raw, repo); rc < 0) return fail("Failed to get git config", rc);
  return Config(raw);
}

Result<Config> default_config() {
  git_config* raw = nullptr;
  if (int rc = git_config_open_default(&raw); rc < 0)
    return fail("Failed to open default git config", rc);
  return Config(raw);
}

Result<void> set_string(git_config* config, const std::string& key, const std::string& value,
                        std::string_view what) {
  // Built before the NUL check so that a NUL failure and a libgit2 failure carry the same message.
  // For example, what "set config" with key "user.name" gives "Failed to set config: user.name".
  const std::string message = fmt::format("Failed to {}: {}", what, key);
  if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
    return Fail(GitError(message, GitError(kNulByteMessage)));
  if (int rc = git_config_set_string(config, key.c_str(), value.c_str()); rc < 0)
    return fail(message, rc);
  return {};
}

Result<std::string> get_string(git_config* config, const std::string& key, std::string_view what) {
  const std::string message = fmt::format("Failed to {}: {}", what, key);
  if (key.find('\0') != std::string::npos) return Fail(GitError(message, GitError(kNulByteMessage)));
  Buf value;
  if (int rc = git_config_get_string_buf(&value.value, config, key.c_str()); rc < 0)
    return fail(message, rc);
  std::string text(value.value.ptr, value.value.size);
  // A value that is not valid UTF-8 fails with the key in its message instead of being returned.
  if (!vq_infra::text::is_valid_utf8(text)) return Fail(GitError(message, GitError("value is not valid UTF-8")));
  return text;
}

// The stage-0 index entry of a file exists.
Result<bool> in_index(git_repository* repo, const std::string& path) {
  git_index* raw = nullptr;
  VQ_GIT2_TRY(git_repository_index(&raw, repo));
  Index index(raw);
  // Stage 0 is the normal, non-conflicted entry. A path present only in conflict stages counts as
  // not in the index.
  return git_index_get_bypath(index.get(), path.c_str(), 0) != nullptr;
}

Result<Tree> commit_tree(git_commit* commit) {
  git_tree* raw = nullptr;
  VQ_GIT2_TRY(git_commit_tree(&raw, commit));
  return Tree(raw);
}

Result<Tree> first_parent_tree(git_commit* commit) {
  git_commit* parent = nullptr;
  // Asks for parent 0, which fails on a root commit. Callers check git_commit_parentcount before
  // calling.
  VQ_GIT2_TRY(git_commit_parent(&parent, commit, 0));
  Commit owned(parent);
  return commit_tree(owned.get());
}

// Whether `file` differs between the commit and its first parent.
Result<bool> changed_against_parent(git_repository* repo, git_commit* commit, git_tree* tree,
                                    const std::string& file) {
  auto parent_tree = first_parent_tree(commit);
  if (!parent_tree) return Fail(parent_tree.error());
  git_diff_options options;
  VQ_GIT2_TRY(git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION));
  // The copy gives a mutable char* for the pathspec array. It must outlive the diff call that
  // reads options.
  std::string pathspec = file;
  char* paths[] = {pathspec.data()};
  options.pathspec = {paths, 1};
  git_diff* raw = nullptr;
  VQ_GIT2_TRY(git_diff_tree_to_tree(&raw, repo, parent_tree->get(), tree, &options));
  Diff diff(raw);
  // The pathspec narrows the diff, so any delta means the file changed between the parent and this
  // commit.
  return git_diff_num_deltas(diff.get()) > 0;
}

}  // namespace

GitResult<void> Git2Backend::clone_repository(std::string url, Path target,
                                              std::optional<CloneCredentials> credentials) {
  // The lambda captures its arguments by move, so the job owns its own copies while it runs away
  // from the caller.
  return run_job<void>([url = std::move(url), target = std::move(target),
                        credentials = std::move(credentials)]() -> Result<void> {
    return clone(url, target, nullptr, credentials);
  });
}

GitResult<void> Git2Backend::clone_repository_branch(std::string url, Path target, std::string branch,
                                                     std::optional<CloneCredentials> credentials) {
  return run_job<void>([url = std::move(url), target = std::move(target), branch = std::move(branch),
                        credentials = std::move(credentials)]() -> Result<void> {
    // Checked here because branch.c_str() is handed to libgit2 as the checkout branch.
    if (branch.find('\0') != std::string::npos)
      return Fail(GitError("Failed to clone repository with branch", GitError(kNulByteMessage)));
    if (auto done = clone(url, target, branch.c_str(), credentials); !done)
      return Fail(GitError("Failed to clone repository with branch", std::move(done.error())));
    return {};
  });
}

GitResult<void> Git2Backend::init_repository(Path repo) {
  return run_job<void>([repo = std::move(repo)]() -> Result<void> {
    git_repository_init_options options;
    VQ_GIT2_TRY(git_repository_init_options_init(&options, GIT_REPOSITORY_INIT_OPTIONS_VERSION));
    // MKDIR and MKPATH create the target directory and any missing parents, so the target need not
    // exist yet.
    options.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH |
                    GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
    // Mode 0 leaves the permissions of the new files to the process umask.
    options.mode = 0;
    git_repository* raw = nullptr;
    if (int rc = git_repository_init_ext(&raw, repo.c_str(), &options); rc < 0)
      return fail("Failed to initialize git repository", rc);
    // Only the repository created on disk is kept; the handle is freed.
    git_repository_free(raw);
    return {};
  });
}

GitResult<void> Git2Backend::set_config(Path repo, std::string key, std::string value) {
  return run_repo_job<void>(std::move(repo), [key = std::move(key), value = std::move(value)](
                                                 git_repository* r) -> Result<void> {
    auto config = repository_config(r);
    if (!config) return Fail(config.error());
    return set_string(config->get(), key, value, "set config");
  });
}

GitResult<std::string> Git2Backend::get_config(Path repo, std::string key) {
  return run_repo_job<std::string>(std::move(repo),
                                   [key = std::move(key)](git_repository* r) -> Result<std::string> {
                                     auto config = repository_config(r);
                                     if (!config) return Fail(config.error());
                                     return get_string(config->get(), key, "get config");
                                   });
}

GitResult<void> Git2Backend::set_global_config(std::string key, std::string value) {
  return run_job<void>([key = std::move(key), value = std::move(value)]() -> Result<void> {
    auto config = default_config();
    if (!config) return Fail(config.error());
    return set_string(config->get(), key, value, "set global config");
  });
}

GitResult<std::string> Git2Backend::get_global_config(std::string key) {
  return run_job<std::string>([key = std::move(key)]() -> Result<std::string> {
    auto config = default_config();
    if (!config) return Fail(config.error());
    return get_string(config->get(), key, "get global config");
  });
}

GitResult<void> Git2Backend::clean_staging_area(Path repo) {
  return run_repo_job<void>(std::move(repo), [](git_repository* r) -> Result<void> {
    // The first staging pass runs before the reset and stops the job if it fails.
    if (auto staged = stage_everything(r); !staged) return staged;
    // Without a readable HEAD commit (a new repository) there is nothing to
    // reset to; staging everything is then the whole clean-up.
    git_reference* head_raw = nullptr;
    // Any failure in reading HEAD, its commit or that commit's tree skips the reset without an
    // error. Only the git_reset call itself can fail the job here.
    if (git_repository_head(&head_raw, r) == 0) {
      Reference head(head_raw);
      const git_oid* target = git_reference_target(head.get());
      git_commit* commit_raw = nullptr;
      if (target != nullptr && git_commit_lookup(&commit_raw, r, target) == 0) {
        Commit commit(commit_raw);
        git_tree* tree_raw = nullptr;
        if (git_commit_tree(&tree_raw, commit.get()) == 0) {
          Tree tree(tree_raw);
          // A mixed reset sets the index to the HEAD commit's tree and leaves the working files
          // alone. The tree looked up above only confirms that the tree is readable.
          VQ_GIT2_TRY(git_reset(r, reinterpret_cast<git_object*>(commit.get()), GIT_RESET_MIXED,
                                nullptr));
        }
      }
    }
    // Restages every working-copy change on top of the index just reset to HEAD.
    return stage_everything(r);
  });
}

GitResult<std::optional<std::string>> Git2Backend::head_commit_hash(Path repo) {
  using T = std::optional<std::string>;
  return run_repo_job<T>(std::move(repo), [](git_repository* r) -> Result<T> {
    git_reference* raw = nullptr;
    // An unborn or unreadable HEAD answers "no commit" rather than an error.
    if (git_repository_head(&raw, r) < 0) return T{};
    Reference head(raw);
    const git_oid* target = git_reference_target(head.get());
    // A null target (a symbolic reference) also gives an empty result.
    if (target == nullptr) return T{};
    return T{oid_text(*target)};
  });
}

GitResult<bool> Git2Backend::is_file_tracked(Path repo, std::string file) {
  return run_repo_job<bool>(std::move(repo), [file = std::move(file)](git_repository* r) -> Result<bool> {
    // The file name must first become a path inside the repository. If that fails, the error is
    // returned instead of answering false.
    auto path = relative_repo_path(file);
    if (!path) return Fail(path.error());
    return in_index(r, *path);
  });
}

GitResult<bool> Git2Backend::file_has_changes(Path repo, std::string file) {
  return run_repo_job<bool>(std::move(repo), [file = std::move(file)](git_repository* r) -> Result<bool> {
    std::string pathspec = file;
    // Backslashes become slashes, so "src\\a.txt" is looked up as "src/a.txt". The NUL check runs
    // on the converted text.
    for (char& c : pathspec)
      if (c == '\\') c = '/';
    if (auto ok = check_no_nul(pathspec); !ok) return Fail(ok.error());
    git_status_options options;
    VQ_GIT2_TRY(git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION));
    // Untracked files count as changes and ignored files do not, so a new, unignored file reports
    // true.
    options.flags |= GIT_STATUS_OPT_INCLUDE_UNTRACKED;
    options.flags &= ~static_cast<unsigned>(GIT_STATUS_OPT_INCLUDE_IGNORED);
    char* paths[] = {pathspec.data()};
    options.pathspec = {paths, 1};
    git_status_list* raw = nullptr;
    VQ_GIT2_TRY(git_status_list_new(&raw, r, &options));
    StatusList list(raw);
    // The status list is limited to the pathspec, so any entry means the file is modified, staged
    // or untracked.
    return git_status_list_entrycount(list.get()) > 0;
  });
}

GitResult<std::optional<std::string>> Git2Backend::last_commit_for_file(Path repo,
                                                                        std::string file) {
  using T = std::optional<std::string>;
  return run_repo_job<T>(std::move(repo), [file = std::move(file)](git_repository* r) -> Result<T> {
    auto path = relative_repo_path(file);
    if (!path) return Fail(path.error());
    auto tracked = in_index(r, *path);
    if (!tracked) return Fail(tracked.error());
    // A file that is not in the index has no last commit, even if older commits contain it.
    if (!*tracked) return T{};

    git_revwalk* walk_raw = nullptr;
    VQ_GIT2_TRY(git_revwalk_new(&walk_raw, r));
    Revwalk walk(walk_raw);
    // The walk starts at HEAD, so only commits reachable from HEAD are searched.
    VQ_GIT2_TRY(git_revwalk_push_head(walk.get()));
    git_oid id;
    for (;;) {
      int rc = git_revwalk_next(&id, walk.get());
      if (rc == GIT_ITEROVER) return T{};
      if (rc < 0) return fail(rc);
      git_commit* commit_raw = nullptr;
      VQ_GIT2_TRY(git_commit_lookup(&commit_raw, r, &id));
      Commit commit(commit_raw);
      auto tree = commit_tree(commit.get());
      if (!tree) return Fail(tree.error());
      git_tree_entry* entry = nullptr;
      // A commit whose tree lacks the path is skipped. The entry is freed right away because only
      // its existence matters.
      if (git_tree_entry_bypath(&entry, tree->get(), path->c_str()) < 0) continue;
      git_tree_entry_free(entry);
      // A root commit that contains the file is where it first appeared, so it counts as the
      // change.
      if (git_commit_parentcount(commit.get()) == 0) return T{oid_text(id)};
      // Only the first parent is compared, so a merge counts as changing the file only when it
      // differs from that parent. Running out of commits gives an empty result.
      auto changed = changed_against_parent(r, commit.get(), tree->get(), *path);
      if (!changed) return Fail(changed.error());
      if (*changed) return T{oid_text(id)};
    }
  });
}

GitResult<std::vector<std::string>> Git2Backend::get_changed_files(Path repo, std::string commit_id) {
  using T = std::vector<std::string>;
  return run_repo_job<T>(std::move(repo), [commit_id = std::move(commit_id)](git_repository* r) -> Result<T> {
    auto oid = parse_oid(commit_id);
    if (!oid) return Fail(oid.error());
    git_commit* commit_raw = nullptr;
    VQ_GIT2_TRY(git_commit_lookup(&commit_raw, r, &*oid));
    Commit commit(commit_raw);
    auto tree = commit_tree(commit.get());
    if (!tree) return Fail(tree.error());
    // Stays null for a root commit. libgit2 then diffs against an empty tree, so every file in
    // that commit is reported.
    Tree old_tree;
    if (git_commit_parentcount(commit.get()) > 0) {
      auto parent_tree = first_parent_tree(commit.get());
      if (!parent_tree) return Fail(parent_tree.error());
      old_tree = std::move(*parent_tree);
    }
    git_diff* diff_raw = nullptr;
    VQ_GIT2_TRY(git_diff_tree_to_tree(&diff_raw, r, old_tree.get(), tree->get(), nullptr));
    Diff diff(diff_raw);
    T paths;
    auto on_file = [](const git_diff_delta* delta, float, void* out) -> int {
      const char* path = delta->new_file.path;
      // Paths that are null or not valid UTF-8 are dropped without an error. Returning 0 keeps the
      // iteration going.
      if (path != nullptr && vq_infra::text::is_valid_utf8(path)) static_cast<T*>(out)->emplace_back(path);
      return 0;
    };
    // Only the per-file callback is given, so hunks and lines are never visited.
    VQ_GIT2_TRY(git_diff_foreach(diff.get(), on_file, nullptr, nullptr, nullptr, &paths));
    return paths;
  });
}

}  // namespace vq_server::services::git
