#pragma once
// Shared pieces of the libgit2 back end: owning handles for libgit2 objects,
// turning failures into GitError, opening the repository of one job, and
// running a job on the blocking pool.
#include <git2.h>

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "infra/async/blocking.h"
#include "server/services/git/error.h"
#include "server/services/git/types.h"
#include "infra/text/utf8.h"

namespace vq_server::services::git::git2 {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Deleter<T, Free>>;

using Repository = Handle<git_repository, git_repository_free>;
using Index = Handle<git_index, git_index_free>;
using Config = Handle<git_config, git_config_free>;
using Reference = Handle<git_reference, git_reference_free>;
using Commit = Handle<git_commit, git_commit_free>;
using Tree = Handle<git_tree, git_tree_free>;
using TreeEntry = Handle<git_tree_entry, git_tree_entry_free>;
using Object = Handle<git_object, git_object_free>;
using Signature = Handle<git_signature, git_signature_free>;
using StatusList = Handle<git_status_list, git_status_list_free>;
using Revwalk = Handle<git_revwalk, git_revwalk_free>;
using Diff = Handle<git_diff, git_diff_free>;

struct StrArray {
  git_strarray value{nullptr, 0};
  ~StrArray() { git_strarray_dispose(&value); }
};
struct Buf {
  git_buf value = GIT_BUF_INIT;
  ~Buf() { git_buf_dispose(&value); }
};

template <class T>
using Result = std::expected<T, GitError>;
using Fail = std::unexpected<GitError>;

inline Fail fail(int code) { return Fail(last_libgit2_error(code)); }
// A failure wrapped in a message of the program's own.
inline Fail fail(std::string message, int code) {
  return Fail(GitError(std::move(message), last_libgit2_error(code)));
}

// Runs libgit2's global initialisation once per process.
void ensure_initialised();

// Opens exactly `path` (its working folder or git folder); parent folders are
// not searched.
Result<Repository> open_repository(const std::filesystem::path& path);

// The text as libgit2 needs it: without NUL characters.
Result<void> check_no_nul(std::string_view text);

// A repository-relative file path for index and tree lookups: backslashes
// become "/", and it must be relative (not empty, no root, not starting with
// "." or ".."). The error texts describe what is wrong.
Result<std::string> relative_repo_path(std::string_view file);

// Reads a commit id of 1 to 40 hexadecimal digits; shorter ids are filled up
// with zeros, so an abbreviated id names no commit.
Result<git_oid> parse_oid(std::string_view text);

std::string oid_text(const git_oid& oid);

// The short name of HEAD's reference; "HEAD" when detached or unreadable.
std::string head_shorthand(git_reference* head);

// A commit time as "%Y-%m-%d %H:%M:%S" in UTC; outside the years 0000 to
// 9999 "timestamp: {seconds}".
std::string format_commit_time(git_time_t seconds);

// The record of one commit (never fails).
CommitInfo commit_info_from_git(git_commit* commit);

// One libgit2 job on the blocking pool. A job that throws or cannot run
// becomes a GitError, so no exception leaves the back end.
//
// g++ 12 destroys closure temporaries that appear inside a co_await
// expression twice, so the job lives in this frame and the pool only gets a
// closure holding a pointer to it.
template <class T, class Job>
boost::asio::awaitable<Result<T>> run_job(Job job) {
  std::string failure;
  auto call = [job = &job]() -> Result<T> {
    ensure_initialised();
    return (*job)();
  };
  try {
    co_return co_await vq_infra::blocking(call);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return Fail(GitError("Git job failed to complete: " + failure));
}

// A job on an opened repository: `job(git_repository*)`.
template <class T, class Job>
boost::asio::awaitable<Result<T>> run_repo_job(std::filesystem::path path, Job job) {
  auto opened = [path = &path, job = &job]() -> Result<T> {
    auto repo = open_repository(*path);
    if (!repo) return Fail(std::move(repo.error()));
    return (*job)(repo->get());
  };
  co_return co_await run_job<T>(opened);
}

}  // namespace vq_server::services::git::git2

// Ends the enclosing job with libgit2's error when `expr` fails.
#define VQ_GIT2_TRY(expr)                                           \
  do {                                                              \
    if (int vq_git2_rc_ = (expr); vq_git2_rc_ < 0)                  \
      return ::vq_server::services::git::git2::fail(vq_git2_rc_);   \
  } while (0)

namespace vq_server::services::git::git2 {

// libgit2's add-all of "." into the repository's index, written back to disk.
Result<void> stage_everything(git_repository* repo);

}  // namespace vq_server::services::git::git2
