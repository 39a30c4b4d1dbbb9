// Library back end: commit log, commit count, diff text and file content at a
// commit. A text naming a branch or commit becomes a commit id through a fixed
// chain of lookups; the order differs per operation.
#include <fmt/format.h>

#include "server/services/git/git2_backend.h"
#include "server/services/git/git2_support.h"

namespace vq_server::services::git {

using namespace git2;

namespace {

Result<Reference> lookup_reference(git_repository* repo, const std::string& name) {
  git_reference* raw = nullptr;
  VQ_GIT2_TRY(git_reference_lookup(&raw, repo, name.c_str()));
  return Reference(raw);
}

Result<Reference> head_reference(git_repository* repo) {
  git_reference* raw = nullptr;
  VQ_GIT2_TRY(git_repository_head(&raw, repo));
  return Reference(raw);
}

Result<git_oid> reference_target(git_reference* ref, const char* no_target) {
  git_reference* resolved_raw = nullptr;
  // Follows a symbolic chain such as HEAD down to the direct reference it ends at.
  if (int rc = git_reference_resolve(&resolved_raw, ref); rc < 0)
    return fail("Failed to resolve symbolic reference", rc);
  Reference resolved(resolved_raw);
  const git_oid* target = git_reference_target(resolved.get());
  // The caller picks the message, so each chain can report a missing target in its own words.
  if (target == nullptr) return Fail(GitError(no_target));
  return *target;
}

// The start of the commit log: a local branch, a full reference name or the
// id of an existing commit. A name that is none of these is an error rather
// than HEAD's history under another name, unless `head_fallback` asks for
// HEAD then.
Result<git_oid> resolve_log_start(git_repository* repo, const std::string& branch, bool head_fallback = false) {
  if (auto ok = check_no_nul(branch); !ok) return Fail(ok.error());
  constexpr const char* kNoTarget = "Reference has no target";
  // A short name is tried as a local branch first. For example, "main" tries "refs/heads/main"
  // before "main" itself.
  auto ref = lookup_reference(repo, "refs/heads/" + branch);
  // Replaces the first lookup's error, so only the error of the full-name attempt is kept.
  if (!ref) ref = lookup_reference(repo, branch);
  if (ref) return reference_target(ref->get(), kNoTarget);
  GitError last = std::move(ref.error());
  // The text is taken as an id only if it parses and names a commit that exists. Each failing step
  // replaces `last`, so the reported cause is always the latest attempt.
  if (auto oid = parse_oid(branch)) {
    git_commit* commit = nullptr;
    if (int rc = git_commit_lookup(&commit, repo, &*oid); rc == 0) {
      git_commit_free(commit);
      return *oid;
    } else {
      last = last_libgit2_error(rc);
    }
  } else {
    last = std::move(oid.error());
  }
  // With the fallback, every earlier error is dropped and HEAD's target is returned.
  if (head_fallback) {
    auto head = head_reference(repo);
    if (!head) return Fail(head.error());
    return reference_target(head->get(), kNoTarget);
  }
  // Without the fallback, the message names the input and the last failed attempt becomes its
  // cause.
  return Fail(GitError(fmt::format("Branch or commit not found: {}", branch), std::move(last)));
}

// Fixes how a revision text is resolved: whether HEAD is the last resort, the message when every
// lookup fails, and the message when a reference has no target.
struct RevisionChain {
  bool head_fallback;
  const char* all_failed;
  const char* no_target;
};
// From-side: an unknown name falls back to HEAD.
constexpr RevisionChain kFromChain{true, "Failed to resolve from_commit reference",
                                   "Reference has no target"};
// To-side: no HEAD fallback, so an unknown name is an error.
constexpr RevisionChain kToChain{false, "Failed to resolve to_commit reference",
                                 "Reference has no target"};
// Falls back to HEAD like kFromChain but uses a different no-target message.
constexpr RevisionChain kCommitChain{true, "Failed to resolve commit reference",
                                     "Resolved reference has no target"};

// A hexadecimal id is taken as an id, whether or not such a commit exists;
// otherwise the text as a reference name, then as a local branch, then HEAD.
Result<git_oid> resolve_revision(git_repository* repo, const std::string& text,
                                 const RevisionChain& chain) {
  // The parse runs before the NUL check and before any lookup, so a well-formed id returns even
  // when no such object exists. tree_of then fails on it.
  if (auto oid = parse_oid(text)) return *oid;
  if (auto ok = check_no_nul(text); !ok) return Fail(GitError(chain.all_failed, ok.error()));
  // The order is the opposite of resolve_log_start: the full reference name comes first, then
  // "refs/heads/" + text.
  auto ref = lookup_reference(repo, text);
  if (!ref) ref = lookup_reference(repo, "refs/heads/" + text);
  // With the fallback, an unknown name silently becomes HEAD. Only a HEAD failure can then reach
  // the error below.
  if (!ref && chain.head_fallback) ref = head_reference(repo);
  if (!ref) return Fail(GitError(chain.all_failed, std::move(ref.error())));
  return reference_target(ref->get(), chain.no_target);
}

Result<Tree> tree_of(git_repository* repo, const git_oid& id) {
  git_commit* commit_raw = nullptr;
  VQ_GIT2_TRY(git_commit_lookup(&commit_raw, repo, &id));
  Commit commit(commit_raw);
  git_tree* tree_raw = nullptr;
  VQ_GIT2_TRY(git_commit_tree(&tree_raw, commit.get()));
  return Tree(tree_raw);
}

Result<Revwalk> walk_from(git_repository* repo, const git_oid& start) {
  git_revwalk* raw = nullptr;
  VQ_GIT2_TRY(git_revwalk_new(&raw, repo));
  Revwalk walk(raw);
  // Only the start commit is pushed, so the walk covers its ancestors.
  VQ_GIT2_TRY(git_revwalk_push(walk.get(), &start));
  return walk;
}

int append_patch_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line,
                      void* payload) {
  std::string_view content(line->content, line->content_len);
  // Lines that are not valid UTF-8 are left out of the text without failing the print.
  if (!vq_infra::text::is_valid_utf8(content)) return 0;
  auto& out = *static_cast<std::string*>(payload);
  // Context, added and removed lines get their origin character (' ', '+', '-') in front. File and
  // hunk headers are appended as they are.
  if (line->origin == GIT_DIFF_LINE_CONTEXT || line->origin == GIT_DIFF_LINE_ADDITION ||
      line->origin == GIT_DIFF_LINE_DELETION)
    out += line->origin;
  out += content;
  return 0;
}

}  // namespace

GitResult<std::vector<CommitInfo>> Git2Backend::get_commits(Path repo, std::string branch,
                                                            std::uint64_t limit,
                                                            std::uint64_t offset) {
  using T = std::vector<CommitInfo>;
  return run_repo_job<T>(std::move(repo), [branch = std::move(branch), limit, offset](
                                              git_repository* r) -> Result<T> {
    // No HEAD fallback here, so an unknown branch fails the request.
    auto start = resolve_log_start(r, branch);
    if (!start) return Fail(start.error());
    auto walk = walk_from(r, *start);
    if (!walk) return Fail(walk.error());
    T commits;
    std::uint64_t taken = 0;
    git_oid id;
    for (;;) {
      int rc = git_revwalk_next(&id, walk->get());
      if (rc == GIT_ITEROVER) break;
      // The first `offset` ids are skipped. For example, offset 2 and limit 3 skip ids 1 and 2,
      // take 3 to 5, and stop on the sixth.
      if (taken++ < offset) continue;
      // Checked after the skip, so limit 0 gives an empty list once the offset has been passed.
      if (commits.size() >= limit) break;
      if (rc < 0) return fail(rc);
      git_commit* commit = nullptr;
      VQ_GIT2_TRY(git_commit_lookup(&commit, r, &id));
      commits.push_back(commit_info_from_git(commit));
    }
    return commits;
  });
}

GitResult<CommitInfo> Git2Backend::commit_record(Path repo, std::string revision) {
  return run_repo_job<CommitInfo>(std::move(repo), [revision = std::move(revision)](
                                                       git_repository* r) -> Result<CommitInfo> {
    // With the fallback, an unknown revision yields HEAD's record instead of an error.
    auto start = resolve_log_start(r, revision, /*head_fallback=*/true);
    if (!start) return Fail(start.error());
    git_commit* commit = nullptr;
    VQ_GIT2_TRY(git_commit_lookup(&commit, r, &*start));
    return commit_info_from_git(commit);
  });
}

GitResult<std::uint64_t> Git2Backend::count_commits(Path repo, std::string branch) {
  return run_repo_job<std::uint64_t>(std::move(repo), [branch = std::move(branch)](
                                                          git_repository* r) -> Result<std::uint64_t> {
    auto start = resolve_log_start(r, branch);
    if (!start) return Fail(start.error());
    auto walk = walk_from(r, *start);
    if (!walk) return Fail(walk.error());
    std::uint64_t count = 0;
    git_oid id;
    while (git_revwalk_next(&id, walk->get()) != GIT_ITEROVER) ++count;
    return count;
  });
}

GitResult<std::string> Git2Backend::get_diff(Path repo, std::string file, std::string from,
                                             std::string to) {
  return run_repo_job<std::string>(std::move(repo), [file = std::move(file), from = std::move(from),
                                                     to = std::move(to)](
                                                        git_repository* r) -> Result<std::string> {
    auto from_id = resolve_revision(r, from, kFromChain);
    if (!from_id) return Fail(from_id.error());
    auto from_tree = tree_of(r, *from_id);
    if (!from_tree) return Fail(from_tree.error());
    // Only the literal kWorkingDir text selects the working copy. Any other value is resolved as a
    // revision without HEAD fallback.
    const bool to_workdir = to == kWorkingDir;
    Tree to_tree;
    if (!to_workdir) {
      auto to_id = resolve_revision(r, to, kToChain);
      if (!to_id) return Fail(to_id.error());
      auto tree = tree_of(r, *to_id);
      if (!tree) return Fail(tree.error());
      to_tree = std::move(*tree);
    }
    // A pathspec cannot carry a NUL; such a file name matches nothing.
    if (auto ok = check_no_nul(file); !ok) return Fail(ok.error());
    git_diff_options options;
    VQ_GIT2_TRY(git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION));
    std::string pathspec = file;
    char* paths[] = {pathspec.data()};
    options.pathspec = {paths, 1};
    git_diff* raw = nullptr;
    if (to_workdir) {
      // Compares the from-tree with the working files through the index, so staged and unstaged
      // changes both show.
      VQ_GIT2_TRY(git_diff_tree_to_workdir_with_index(&raw, r, from_tree->get(), &options));
    } else {
      VQ_GIT2_TRY(git_diff_tree_to_tree(&raw, r, from_tree->get(), to_tree.get(), &options));
    }
    Diff diff(raw);
    std::string text;
    // Lines go through append_patch_line into `text`, so lines with invalid UTF-8 are missing from
    // the result.
    VQ_GIT2_TRY(git_diff_print(diff.get(), GIT_DIFF_FORMAT_PATCH, append_patch_line, &text));
    return text;
  });
}

GitResult<std::string> Git2Backend::get_file_content_at_commit(Path repo, std::string file,
                                                               std::string commit) {
  return run_repo_job<std::string>(std::move(repo), [file = std::move(file), commit = std::move(commit)](
                                                        git_repository* r) -> Result<std::string> {
    // kCommitChain falls back to HEAD, so an unknown commit name reads the file from HEAD.
    auto id = resolve_revision(r, commit, kCommitChain);
    if (!id) return Fail(id.error());
    auto tree = tree_of(r, *id);
    if (!tree) return Fail(tree.error());
    auto path = relative_repo_path(file);
    // A path that cannot become a repository path is reported as "File not found in commit", with
    // the reason as its cause.
    if (!path) return Fail(GitError("File not found in commit", std::move(path.error())));
    git_tree_entry* entry_raw = nullptr;
    if (int rc = git_tree_entry_bypath(&entry_raw, tree->get(), path->c_str()); rc < 0)
      return fail("File not found in commit", rc);
    TreeEntry entry(entry_raw);
    git_object* object_raw = nullptr;
    VQ_GIT2_TRY(git_tree_entry_to_object(&object_raw, r, entry.get()));
    Object object(object_raw);
    // A path naming a directory resolves to a tree and fails here.
    if (git_object_type(object.get()) != GIT_OBJECT_BLOB) return Fail(GitError("Object is not a blob"));
    auto* blob = reinterpret_cast<git_blob*>(object.get());
    const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob));
    // A null content pointer gives an empty string.
    std::string content = bytes ? std::string(bytes, static_cast<size_t>(git_blob_rawsize(blob)))
                                : std::string();
    // Binary or otherwise non-UTF-8 content fails rather than being returned.
    if (!vq_infra::text::is_valid_utf8(content))
      return Fail(GitError("File content is not valid UTF-8",
                           GitError("invalid UTF-8 sequence in file content")));
    return content;
  });
}

}  // namespace vq_server::services::git
