/*
 * Runs the git endpoints' work on one project folder and turns each result into a JSON answer with
 * a `success` flag and, on failure, an `error` text. Each endpoint creates a fresh back end from
 * create_git_backend and calls it step by step. commit_changes and checkout_commit first take a
 * per-repository turn from one process-wide KeyedLock, so their index and HEAD changes never
 * overlap. is_blank and checkout_failure_text check the input and turn a back-end error into the
 * answer's wording.
 */
#include "server/services/git/operations.h"

#include <fmt/format.h>

#include "infra/async/keyed_lock.h"
#include "infra/log/log.h"
#include "infra/text/debug_form.h"
#include "server/services/git/backend.h"

namespace vq_server::services::git {
namespace {

namespace fs = std::filesystem;
using vq_infra::text::debug_str;

constexpr const char* kTarget = "vq_server::services::git::operations";
// Used as the stash entry's message and also quoted in the error text when a restore fails, so the
// user can find the entry by this name.
constexpr const char* kStashMessage = "Auto-stash before checkout";

// The common failure answer: success false plus the error text. Endpoints that need more keys
// build their own.
Json failure(std::string error) {
  Json out = Json::object();
  out["success"] = false;
  out["error"] = std::move(error);
  return out;
}

std::string quoted(const fs::path& path) { return debug_str(path.string()); }

// Changes to one repository's index and HEAD go one at a time: git (both
// the program and libgit2) refuses a second writer with "failed to lock"
// instead of waiting.
boost::asio::awaitable<vq_infra::KeyedLock::Turn> repository_turn(const fs::path& project_dir) {
  static vq_infra::KeyedLock locks;
  std::error_code ec;
  // Keyed by the canonical path, so two spellings of one folder, such as one that goes through a
  // symlink or a '..' step, wait for the same turn. If canonicalising fails, the path as given is
  // the key.
  fs::path key = fs::weakly_canonical(project_dir, ec);
  if (ec) key = project_dir;
  co_return co_await locks.acquire(key.string());
}

// Counts entries, not distinct paths: a file with both staged and unstaged changes counts twice.
std::size_t entry_count(const GitStatus& status) {
  return status.staged.size() + status.unstaged.size() + status.untracked.size();
}

// The code point at the start of `text` and its length; a broken sequence
// counts as one non-blank byte.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text) {
  const auto c = static_cast<unsigned char>(text[0]);
  // The lead byte alone picks the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
  // 11110xxx four. Anything else, such as a stray continuation byte, gives 0.
  std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // A bad lead byte, or a sequence cut off by the end of the text, yields U+FFFD with length 1.
  // U+FFFD is not white space, so is_blank then answers false.
  if (length == 0 || length > text.size()) return {0xFFFD, 1};
  // Keeps the lead byte's payload bits and appends six bits from each following byte. E.g. C3 A9
  // has length 2, 0xC3 & 0x1F = 0x03, and (0x03 << 6) | (0xA9 & 0x3F) = 0xE9.
  char32_t cp = length == 1 ? c : c & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {cp, length};
}

bool is_white_space(char32_t cp) {
  // 0x09 through 0x0D and 0x2000 through 0x200A are whole ranges, so 0x200A counts and 0x200B does
  // not.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Walks the text one code point at a time and stops at the first one that is not white space.
// Empty text returns true without decoding anything.
bool is_blank(std::string_view text) {
  while (!text.empty()) {
    auto [cp, length] = next_code_point(text);
    if (!is_white_space(cp)) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string checkout_failure_text(std::string_view error) {
  // Rows are tried in order, and the first needle found anywhere in the error wins; matching is
  // case-sensitive. E.g. "error: pathspec 'abc' did not match" gives "Invalid commit hash", and a
  // text that matches no row gives "Checkout failed".
  static constexpr std::pair<std::string_view, const char*> kRows[] = {
      {"pathspec", "Invalid commit hash"},
      {"not found", "Invalid commit hash"},
      {"not a git repository", "Project not initialized as git repository"},
      {"would be overwritten", "Unsaved changes conflict, please commit or discard changes first"},
      {"conflict", "Unsaved changes conflict, please commit or discard changes first"},
  };
  for (auto [needle, text] : kRows)
    if (error.find(needle) != std::string_view::npos) return text;
  return "Checkout failed";
}

boost::asio::awaitable<Json> git_status(fs::path project_dir, bool refresh) {
  std::error_code ec;
  // Only the presence of a `.git` entry is checked, through symlink_status, so a `.git` file or
  // link counts too. An error while looking counts as absent.
  if (!fs::exists(fs::symlink_status(project_dir / ".git", ec))) co_return failure("Not a git repository");
  auto backend = create_git_backend();
  // A failed index refresh is only logged; the status is still read.
  if (refresh) {
    if (auto refreshed = co_await backend->refresh_index(project_dir); refreshed)
      VQ_INFO(kTarget, "Git index refreshed for project {}", quoted(project_dir));
    else
      VQ_WARN(kTarget, "Git index refresh failed (continuing): {}", refreshed.error().message());
  }
  auto status = co_await backend->get_status(project_dir);
  if (!status) {
    VQ_ERROR(kTarget, "Git status failed: {}", status.error().message());
    co_return failure(status.error().message());
  }
  VQ_INFO(kTarget, "Git status for project {}: branch={}, staged={}, unstaged={}, untracked={}",
          quoted(project_dir), status->branch, status->staged.size(), status->unstaged.size(),
          status->untracked.size());
  Json out = Json::object();
  out["success"] = true;
  out["status"] = to_json(*status);
  co_return out;
}

boost::asio::awaitable<Json> commit_changes(fs::path project_dir, std::string message) {
  // A message of only spaces or newlines is rejected like an empty one, before any lock is taken.
  if (is_blank(message)) co_return failure("Commit message is required");
  // Refused before anything is staged, whichever back end would commit.
  if (message.find('\0') != std::string::npos) co_return failure(fmt::format("Git commit failed: {}", kNulByteMessage));
  // The turn stays in this local until the coroutine returns. Staging, committing and reading the
  // commit back therefore run with no other commit or checkout on this repository in between.
  auto turn = co_await repository_turn(project_dir);
  auto backend = create_git_backend();
  // A staging failure ends the call before commit is tried.
  if (auto staged = co_await backend->stage_all(project_dir); !staged) {
    VQ_ERROR(kTarget, "Git add failed for project {}: {}", quoted(project_dir), staged.error().message());
    co_return failure(fmt::format("Git add failed: {}", staged.error().message()));
  }
  auto hash = co_await backend->commit(project_dir, message);
  if (!hash) {
    VQ_ERROR(kTarget, "Git commit failed for project {}: {}", quoted(project_dir), hash.error().message());
    co_return failure(fmt::format("Git commit failed: {}", hash.error().message()));
  }
  VQ_INFO(kTarget, "Changes committed successfully for project {}: {}", quoted(project_dir), *hash);
  auto info = co_await backend->get_commit_info(project_dir, *hash);
  // If the commit's details cannot be read back, the commit still counts as made, and commitInfo
  // then holds only the submitted message.
  std::string summary =
      info ? fmt::format("{}\nAuthor: {}\nDate: {}", info->message, info->author, info->date) : message;
  Json out = Json::object();
  out["success"] = true;
  out["commitHash"] = *hash;
  out["message"] = message;
  out["commitInfo"] = std::move(summary);
  co_return out;
}

boost::asio::awaitable<Json> list_commits(fs::path project_dir, std::uint64_t limit, std::uint64_t offset,
                                          std::optional<std::string> requested_branch) {
  auto backend = create_git_backend();
  // Every answer, success or failure, carries the same four keys, so a caller can read them
  // without checking success first.
  auto answer = [](bool success, Json commits, const std::string& branch, std::uint64_t total) {
    Json out = Json::object();
    out["success"] = success;
    out["commits"] = std::move(commits);
    out["branch"] = branch;
    out["totalCommits"] = total;
    return out;
  };
  std::string branch;
  // A requested branch is used as given. Only when none is given is the current branch looked up,
  // and a failure there answers with an empty branch name.
  if (requested_branch) {
    branch = *requested_branch;
  } else {
    auto current = co_await backend->current_branch(project_dir);
    if (!current) {
      VQ_ERROR(kTarget, "Failed to get current branch: {}", current.error().message());
      Json out = answer(false, Json::array(), "", 0);
      out["error"] = current.error().message();
      co_return out;
    }
    branch = *current;
  }
  auto commits = co_await backend->get_commits(project_dir, branch, limit, offset);
  if (!commits) {
    VQ_ERROR(kTarget, "Git log failed for project {}: {}", quoted(project_dir), commits.error().message());
    Json out = answer(false, Json::array(), branch, 0);
    out["error"] = fmt::format("Failed to get commit history: {}", commits.error().message());
    co_return out;
  }
  auto count = co_await backend->count_commits(project_dir, branch);
  // If counting fails, the total falls back to this page's size. E.g. with limit 20 and 20 commits
  // returned, totalCommits is 20 even when the branch has more.
  const std::uint64_t total = count ? *count : commits->size();
  VQ_INFO(kTarget, "Retrieved {} commits for project {} (total: {})", commits->size(), quoted(project_dir),
          total);
  co_return answer(true, to_json(*commits), branch, total);
}

boost::asio::awaitable<Json> checkout_commit(fs::path project_dir, std::string hash) {
  if (is_blank(hash)) co_return failure("Commit hash cannot be empty");
  // The blank check runs before waiting for the turn. From here to the return, no other commit or
  // checkout runs on this repository.
  auto turn = co_await repository_turn(project_dir);
  auto backend = create_git_backend();
  // A back-end error while looking up the hash gets the same answer as a hash that does not exist.
  if (auto exists = co_await backend->commit_exists(project_dir, hash); !exists || !*exists)
    co_return failure("Commit hash does not exist");

  bool stashed = false;
  // If the status cannot be read, nothing is stashed and the checkout is tried anyway. A failed
  // stash is likewise only logged.
  if (auto status = co_await backend->get_status(project_dir); status && status->has_changes) {
    VQ_INFO(kTarget, "Uncommitted changes detected, attempting to stash");
    if (auto stash = co_await backend->stash(project_dir, kStashMessage); stash) {
      VQ_INFO(kTarget, "Uncommitted changes saved to stash");
      stashed = true;
    } else {
      VQ_WARN(kTarget, "Could not stash changes: {}", stash.error().message());
    }
  }

  if (auto done = co_await backend->checkout(project_dir, hash); !done) {
    VQ_ERROR(kTarget, "Git checkout failed for project {}: {}", quoted(project_dir), done.error().message());
    // The answer uses the mapped wording; the back end's own text reaches only the log line above.
    std::string error = checkout_failure_text(done.error().message());
    // The user's changes go back into the working tree rather than staying
    // behind in the stash where nobody would look for them.
    if (stashed) {
      if (auto popped = co_await backend->stash_pop(project_dir); popped) {
        VQ_INFO(kTarget, "Stashed changes restored after the failed checkout");
      } else {
        VQ_WARN(kTarget, "Could not restore stashed changes: {}", popped.error().message());
        // Only when the restore fails does the answer name the stash entry; otherwise the changes
        // are already back in the working tree.
        error += fmt::format(" (your uncommitted changes are saved in the git stash as \"{}\")", kStashMessage);
      }
    }
    co_return failure(std::move(error));
  }

  // From here on the checkout has happened. A stash made above is left in place, and a failure to
  // read the commit's details still answers success false.
  auto info = co_await backend->get_commit_info(project_dir, hash);
  if (!info) {
    VQ_ERROR(kTarget, "Failed to get commit info: {}", info.error().message());
    co_return failure(fmt::format("Checkout succeeded but failed to get commit info: {}", info.error().message()));
  }
  VQ_INFO(kTarget, "Successfully checked out commit {} for project {}", hash, quoted(project_dir));
  Json out = Json::object();
  out["success"] = true;
  out["commit"] = to_json(*info);
  out["message"] = fmt::format("Successfully switched to commit: {}", info->message);
  co_return out;
}

boost::asio::awaitable<Json> git_cleanup(fs::path project_dir) {
  // Unlike failure(), cleanup answers carry both a prefixed `message` and the bare `error`.
  auto cleanup_failure = [](const GitError& error) {
    Json out = Json::object();
    out["success"] = false;
    out["message"] = fmt::format("Git cleanup failed: {}", error.message());
    out["error"] = error.message();
    return out;
  };
  VQ_INFO(kTarget, "Starting Git cleanup for project {}", quoted(project_dir));
  auto backend = create_git_backend();
  // The first status is read before the index refresh, so whatever the refresh changes is part of
  // the cleared count.
  auto initial = co_await backend->get_status(project_dir);
  if (!initial) {
    VQ_ERROR(kTarget, "Failed to get initial git status: {}", initial.error().message());
    co_return cleanup_failure(initial.error());
  }
  const std::size_t initial_count = entry_count(*initial);
  VQ_INFO(kTarget, "Found {} files with status issues", initial_count);

  if (auto refreshed = co_await backend->refresh_index(project_dir); refreshed)
    VQ_INFO(kTarget, "Git index refreshed");
  else
    VQ_WARN(kTarget, "Index refresh failed, continuing cleanup: {}", refreshed.error().message());

  // Unlike the refresh, a failed staging clean-up ends the call.
  if (auto cleaned = co_await backend->clean_staging_area(project_dir); !cleaned) {
    VQ_ERROR(kTarget, "Git cleanup staging failed: {}", cleaned.error().message());
    co_return cleanup_failure(cleaned.error());
  }
  VQ_INFO(kTarget, "Staging area cleaned");

  auto final_status = co_await backend->get_status(project_dir);
  if (!final_status) {
    VQ_ERROR(kTarget, "Failed to get final git status: {}", final_status.error().message());
    co_return cleanup_failure(final_status.error());
  }
  const std::size_t remaining = entry_count(*final_status);
  // Clamped at zero so that a count that grew cannot wrap the unsigned subtraction. E.g. 5 before
  // and 7 after gives cleared 0 and remaining 7.
  const std::size_t cleared = initial_count > remaining ? initial_count - remaining : 0;
  VQ_INFO(kTarget, "Git cleanup completed: cleared {} issues, {} remaining", cleared, remaining);
  Json out = Json::object();
  out["success"] = true;
  out["message"] = fmt::format("Git cleanup completed. Cleared {} status issues.", cleared);
  out["clearedCount"] = cleared;
  out["remainingCount"] = remaining;
  co_return out;
}

}  // namespace vq_server::services::git
