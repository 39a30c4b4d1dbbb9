/*
 * Implements the shared helpers of the libgit2 back end: one-time library setup, opening a
 * repository, checking text and repository-relative paths, converting commit ids to and from
 * hexadecimal, and turning a commit into a CommitInfo record. Each fallible helper returns a
 * Result holding a GitError rather than throwing, so jobs chain them with VQ_GIT2_TRY or early
 * returns. Commit text that is not valid UTF-8 is swapped for fixed fallbacks, so the records
 * passed on are always valid UTF-8. stage_everything loads the repository's index, adds every path
 * under "." and writes the index back to disk.
 */
#include "server/services/git/git2_support.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

namespace vq_server::services::git::git2 {

void ensure_initialised() {
  static std::once_flag once;
  // call_once makes threads that arrive during the first call wait until the initialisation has
  // finished.
  std::call_once(once, [] { git_libgit2_init(); });
}

Result<Repository> open_repository(const std::filesystem::path& path) {
  // The path reaches libgit2 as a C string, so an embedded NUL would quietly cut it short and open
  // a different folder.
  if (path.native().find('\0') != std::string::npos)
    return Fail(GitError("Failed to open git repository", GitError(kNulByteMessage)));
  git_repository* raw = nullptr;
  if (int rc = git_repository_open(&raw, path.c_str()); rc < 0)
    return fail("Failed to open git repository", rc);
  return Repository(raw);
}

Result<void> check_no_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Fail(GitError(kNulByteMessage));
  return {};
}

Result<std::string> relative_repo_path(std::string_view file) {
  std::string path(file);
  for (char& c : path)
    if (c == '\\') c = '/';
  // Backslashes are converted first, so "..\x" yields the first component ".." and is refused.
  // Names such as "..foo" pass, because only a whole first component of "." or ".." is refused.
  std::string_view first = std::string_view(path).substr(0, path.find('/'));
  if (path.empty()) return Fail(GitError("repo path should not be empty"));
  if (path.front() == '/') return Fail(GitError(fmt::format("repo path `{}` should be relative", file)));
  if (first == ".") return Fail(GitError(fmt::format("repo path `{}` should not start with `.`", file)));
  if (first == "..")
    return Fail(GitError(fmt::format("repo path `{}` should not start with `..`", file)));
  // Runs on the converted text, after the cheaper shape checks.
  if (auto ok = check_no_nul(path); !ok) return Fail(ok.error());
  return path;
}

Result<git_oid> parse_oid(std::string_view text) {
  git_oid oid;
  VQ_GIT2_TRY(git_oid_fromstrn(&oid, text.data(), text.size()));
  return oid;
}

std::string oid_text(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  // The buffer holds the full hexadecimal id plus its terminator, so the text is never cut short.
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

std::string head_shorthand(git_reference* head) {
  const char* name = git_reference_shorthand(head);
  // A null or non-UTF-8 name gets the same "HEAD" text as a detached head.
  if (name == nullptr || !vq_infra::text::is_valid_utf8(name)) return "HEAD";
  return name;
}

namespace {

constexpr const char* kPlaceholderEmail = "unknown@invalid";

std::string first_line(std::string_view message) {
  auto lf = message.find('\n');
  if (lf == std::string_view::npos) return std::string(message);
  std::string_view line = message.substr(0, lf);
  // Only a single CR directly before the LF is dropped: "fix\r\nmore" gives "fix".
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

std::string format_commit_time(git_time_t seconds) {
  using namespace std::chrono;
  const auto s = sys_seconds(std::chrono::seconds(seconds));
  // floor rounds toward earlier days, so negative seconds still get a non-negative time of day: -1
  // gives 1969-12-31 23:59:59.
  const auto day = floor<days>(s);
  const year_month_day ymd(day);
  // The year bound keeps the {:04} field at exactly four digits.
  if (!ymd.ok() || int(ymd.year()) < 0 || int(ymd.year()) > 9999)
    return fmt::format("timestamp: {}", seconds);
  const hh_mm_ss<std::chrono::seconds> time(s - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

CommitInfo commit_info_from_git(git_commit* raw) {
  // Takes ownership: the commit is freed when this function returns, so callers hand over a
  // released pointer.
  Commit commit(raw);
  const git_time_t seconds = git_commit_time(commit.get());
  const git_signature* author = git_commit_author(commit.get());
  const char* message = git_commit_message(commit.get());
  std::string_view text = message ? message : "";

  CommitInfo info;
  info.hash = oid_text(*git_commit_id(commit.get()));
  info.message = vq_infra::text::is_valid_utf8(text) ? first_line(text) : "(no message)";
  std::string name = author && author->name ? author->name : "";
  std::string email = author && author->email ? author->email : "";
  // Name and email are checked separately, so a bad name alone becomes "Unknown" while a valid
  // email is kept.
  info.author = fmt::format("{} <{}>", vq_infra::text::is_valid_utf8(name) ? name : "Unknown",
                            vq_infra::text::is_valid_utf8(email) ? email : kPlaceholderEmail);
  info.date = format_commit_time(seconds);
  info.timestamp = std::to_string(seconds);
  return info;
}

}  // namespace vq_server::services::git::git2

namespace vq_server::services::git::git2 {

Result<void> stage_everything(git_repository* repo) {
  git_index* raw = nullptr;
  VQ_GIT2_TRY(git_repository_index(&raw, repo));
  Index index(raw);
  // The pathspec needs mutable char pointers, so "." is copied into a local array rather than
  // passed as a literal.
  char dot[] = ".";
  char* paths[] = {dot};
  git_strarray pathspec{paths, 1};
  VQ_GIT2_TRY(git_index_add_all(index.get(), &pathspec, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr));
  // Without this write the added entries live only in memory and vanish when the index is freed.
  VQ_GIT2_TRY(git_index_write(index.get()));
  return {};
}

}  // namespace vq_server::services::git::git2
