/*
 * Implements each git operation by building a fixed argument list and running git through
 * run_git_command, marked read-only or writing, then turning the printed text into results. Client
 * revisions, branches and config keys first pass refuse_option_like. They are then placed after
 * "--end-of-options", and paths after "--", where git allows it. split, trim and parse_record
 * parse the output, and wrap or drop_output nest a failure under an operation-specific message.
 * Clones go through git_clone, which sets environment variables, so the command line from
 * credential_args carries only the variable names.
 */
#include "server/services/git/command_backend.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <charconv>

#include "infra/log/log.h"
#include "server/services/git/repository.h"
#include "infra/text/utf8.h"

namespace vq_server::services::git {
namespace {

using Args = std::vector<std::string>;
using Fail = std::unexpected<GitError>;

// Log target for the warnings this file writes.
constexpr const char* kTarget = "vq_server::services::git::command_backend";
// Fields split on the unit separator, which cannot occur in a subject or a
// name, unlike "|".
constexpr const char* kRecordFormat = "--pretty=format:%H%x1f%s%x1f%an%x1f%ad%x1f%at";
// Must match the %x1f in kRecordFormat; parse_record splits each log line on it.
constexpr char kFieldSeparator = '\x1f';

// git_read and git_write differ only in the GitAccess value they hand to run_git_command.
GitResult<std::string> git_read(Path folder, Args args) {
  co_return co_await run_git_command(std::move(folder), std::move(args), GitAccess::ReadOnly);
}
GitResult<std::string> git_write(Path folder, Args args) {
  co_return co_await run_git_command(std::move(folder), std::move(args), GitAccess::Writes);
}

// The credentials travel in the child's environment; the helper given on the
// command line (after clearing any configured helpers) only names the
// variables, so neither the process list nor the clone's configuration holds
// them.
constexpr const char* kUserVariable = "VQ_GIT_CLONE_USERNAME";
constexpr const char* kPasswordVariable = "VQ_GIT_CLONE_PASSWORD";

// With no credentials the list is empty and git keeps its own setup. Otherwise the empty
// credential.helper resets the helper list, and the shell-function helper answers only the "get"
// request by echoing the two environment variables.
Args credential_args(const std::optional<CloneCredentials>& credentials) {
  Args args;
  if (!credentials) return args;
  args.push_back("-c");
  args.push_back("credential.helper=");
  args.push_back("-c");
  args.push_back(fmt::format("credential.helper=!f() {{ test \"$1\" = get && echo \"username=${}\" && "
                             "echo \"password=${}\"; }}; f",
                             kUserVariable, kPasswordVariable));
  return args;
}

// GIT_TERMINAL_PROMPT=0 makes git fail instead of waiting for typed input. The clone runs with no
// repository folder because its target is the last argument in args.
GitResult<std::string> git_clone(Args args, const std::optional<CloneCredentials>& credentials) {
  vq_infra::process::EnvChanges env;
  env.set["GIT_TERMINAL_PROMPT"] = "0";
  if (credentials) {
    env.set[kUserVariable] = credentials->username;
    env.set[kPasswordVariable] = credentials->password;
  }
  co_return co_await run_git_command({}, std::move(args), GitAccess::Writes, std::move(env));
}

// Builds an argument list without a braced list: g++ 12 miscompiles
// initializer lists of strings inside coroutines.
template <class... A>
Args make_args(A&&... values) {
  Args args;
  args.reserve(sizeof...(values));
  (args.emplace_back(std::forward<A>(values)), ...);
  return args;
}

// A client value git could take for an option is refused outright.
std::expected<void, GitError> refuse_option_like(std::string_view value, std::string_view what) {
  // Only a leading '-' is refused, e.g. "-p" fails while "main" or "a-b" pass.
  if (value.starts_with('-'))
    return Fail(GitError(fmt::format("Invalid {} \"{}\": it must not start with \"-\"", what, value)));
  return {};
}

// Returns a view into text without surrounding whitespace, e.g. "  abc\n" gives "abc";
// all-whitespace text gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Keeps empty parts and always returns at least one, e.g. "a,,b" on ',' gives "a", "", "b", and ""
// gives one empty part. The views point into text, so its buffer must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Fields go in kRecordFormat's order (hash, subject, author name, date, author timestamp) into
// CommitInfo's members in declaration order. Fewer than five fields means the line is not a
// record, and fields beyond five are ignored.
std::optional<CommitInfo> parse_record(std::string_view line) {
  auto fields = split(line, kFieldSeparator);
  if (fields.size() < 5) return std::nullopt;
  return CommitInfo{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                    std::string(fields[3]), std::string(fields[4])};
}

// Passes a success through unchanged; on failure the original error is nested under message.
template <class T>
std::expected<T, GitError> wrap(std::expected<T, GitError> result, std::string message) {
  if (!result) return Fail(GitError(std::move(message), std::move(result.error())));
  return result;
}

// Like wrap, but discards git's printed text on success, for operations that only need to succeed.
std::expected<void, GitError> drop_output(std::expected<std::string, GitError> result,
                                          std::string message) {
  if (!result) return Fail(GitError(std::move(message), std::move(result.error())));
  return {};
}

}  // namespace

// Reads `git status --porcelain -z`: entries end in NUL, paths come verbatim,
// and a rename or copy entry names the new path and then the old one.
GitStatus parse_porcelain_status(std::string_view output) {
  GitStatus status;
  // The terminator after the last entry leaves a final empty piece, which the size check below
  // skips.
  auto entries = split(output, '\0');
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string_view entry = entries[i];
    // Each entry is two status letters, a space, then the path, so anything shorter carries no
    // path.
    if (entry.size() < 3) continue;
    const char x = entry[0], y = entry[1];
    // e.g. the entries "R  new" and "old" record "new" once, as staged with status R, and never
    // visit "old".
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') ++i;  // skip the old path
    const std::string path(entry.substr(3));
    if (path.empty()) continue;
    if (x != ' ' && x != '?') status.staged.push_back({path, std::string(1, x)});
    if (y != ' ' && y != '?') status.unstaged.push_back({path, std::string(1, y)});
    if (x == '?' && y == '?') status.untracked.push_back(path);
  }
  status.has_changes = !status.staged.empty() || !status.unstaged.empty() || !status.untracked.empty();
  return status;
}

GitResult<std::string> CommandBackend::current_branch(Path repo) {
  // git prints the name followed by a newline, hence the trim.
  auto out = co_await git_read(std::move(repo), make_args("rev-parse", "--abbrev-ref", "HEAD"));
  if (!out) co_return Fail(std::move(out.error()));
  co_return std::string(trim(*out));
}

// Any failed run counts as no remote rather than an error; non-blank output lists at least one
// remote name.
GitResult<bool> CommandBackend::has_remote(Path repo) {
  auto out = co_await git_read(std::move(repo), make_args("remote"));
  co_return out && !trim(*out).empty();
}

GitResult<GitStatus> CommandBackend::get_status(Path repo) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The three runs proceed concurrently. Only the status run's failure fails the call; a failed
  // branch lookup falls back to "main" and a failed remote check to false.
  auto results = co_await (current_branch(repo) && has_remote(repo) &&
                           git_read(repo, make_args("status", "--porcelain", "-z")));
  auto& [branch, remote, out] = results;
  if (!out) co_return Fail(std::move(out.error()));
  GitStatus status = parse_porcelain_status(*out);
  status.branch = branch ? *branch : "main";
  status.has_remote = remote && *remote;
  co_return status;
}

GitResult<void> CommandBackend::refresh_index(Path repo) {
  co_return drop_output(co_await git_write(std::move(repo), make_args("update-index", "--refresh")),
                        "Failed to refresh index");
}

GitResult<void> CommandBackend::stage_all(Path repo) {
  co_return drop_output(co_await git_write(std::move(repo), make_args("add", ".")),
                        "Failed to stage all changes");
}

GitResult<std::string> CommandBackend::commit(Path repo, std::string message) {
  // The program would commit the message cut at the NUL.
  if (message.find('\0') != std::string::npos)
    co_return Fail(GitError("Failed to commit", GitError(kNulByteMessage)));
  // The commit and the HEAD lookup run in order. A commit failure, such as nothing to commit, is
  // wrapped; a failure to read the new hash is returned as it is.
  auto done = co_await git_write(repo, make_args("commit", "-m", std::move(message)));
  if (!done) co_return Fail(GitError("Failed to commit", std::move(done.error())));
  auto hash = co_await git_read(std::move(repo), make_args("rev-parse", "HEAD"));
  if (!hash) co_return Fail(std::move(hash.error()));
  co_return std::string(trim(*hash));
}

GitResult<CommitInfo> CommandBackend::get_commit_info(Path repo, std::string commit) {
  if (auto ok = refuse_option_like(commit, "commit"); !ok) co_return Fail(ok.error());
  // -1 limits the output to one record, and "--date=relative" fills the date field with text such
  // as "2 days ago". The final "--" keeps the revision from being read as a path.
  auto out = co_await git_read(std::move(repo), make_args("log", "-1", kRecordFormat, "--date=relative",
                                                 "--end-of-options", std::move(commit), "--"));
  if (!out) co_return Fail(std::move(out.error()));
  auto record = parse_record(trim(*out));
  if (!record) co_return Fail(GitError("Invalid commit info format"));
  co_return std::move(*record);
}

GitResult<void> CommandBackend::checkout(Path repo, std::string commit) {
  if (auto ok = refuse_option_like(commit, "commit"); !ok)
    co_return Fail(GitError("Failed to checkout", ok.error()));
  // checkout does not accept "--end-of-options"; the refusal above and the
  // "--" after the revision keep the value from being read as anything else.
  co_return drop_output(co_await git_write(std::move(repo), make_args("checkout", std::move(commit), "--")),
                        "Failed to checkout");
}

GitResult<bool> CommandBackend::commit_exists(Path repo, std::string commit) {
  // An option-like value answers false rather than an error. Any failed run, including git
  // reporting the object missing, also reads as false.
  if (!refuse_option_like(commit, "commit")) co_return false;
  auto out = co_await git_read(std::move(repo), make_args("cat-file", "-e", "--end-of-options", std::move(commit)));
  co_return out.has_value();
}

GitResult<void> CommandBackend::stash(Path repo, std::string message) {
  co_return drop_output(co_await git_write(std::move(repo), make_args("stash", "push", "-m", std::move(message))),
                        "Failed to stash changes");
}

GitResult<void> CommandBackend::stash_pop(Path repo) {
  co_return drop_output(co_await git_write(std::move(repo), make_args("stash", "pop")),
                        "Failed to restore stashed changes");
}

GitResult<std::vector<CommitInfo>> CommandBackend::get_commits(Path repo, std::string branch,
                                                               std::uint64_t limit,
                                                               std::uint64_t offset) {
  if (auto ok = refuse_option_like(branch, "branch"); !ok) co_return Fail(ok.error());
  // e.g. limit 20 and offset 40 return the 41st to 60th commits, newest first. A line that does
  // not parse as a record is dropped after any trailing CR is removed.
  auto out = co_await git_read(
      std::move(repo), make_args("log", fmt::format("--max-count={}", limit), fmt::format("--skip={}", offset),
                        kRecordFormat, "--date=relative", "--end-of-options", std::move(branch), "--"));
  if (!out) co_return Fail(std::move(out.error()));
  std::vector<CommitInfo> commits;
  for (std::string_view line : split(*out, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto record = parse_record(line)) commits.push_back(std::move(*record));
  }
  co_return commits;
}

GitResult<std::uint64_t> CommandBackend::count_commits(Path repo, std::string branch) {
  if (auto ok = refuse_option_like(branch, "branch"); !ok) co_return Fail(ok.error());
  auto out = co_await git_read(std::move(repo),
                               make_args("rev-list", "--count", "--end-of-options", std::move(branch), "--"));
  if (!out) co_return Fail(std::move(out.error()));
  // Parsing is strict: the trimmed text must be only digits, e.g. "42" gives 42. An empty or
  // partial number such as "42x" fails and carries the text.
  const std::string_view text = trim(*out);
  std::uint64_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    co_return Fail(GitError("Failed to parse commit count", GitError(std::string(text))));
  co_return count;
}

GitResult<std::string> CommandBackend::get_diff(Path repo, std::string file, std::string from,
                                                std::string to) {
  if (auto ok = refuse_option_like(from, "revision"); !ok) co_return Fail(ok.error());
  // A repository's configured diff programs and text conversions never run.
  Args args = make_args("diff", "--no-ext-diff", "--no-textconv", "--end-of-options", std::move(from));
  if (to != kWorkingDir) {
    if (auto ok = refuse_option_like(to, "revision"); !ok) co_return Fail(ok.error());
    args.push_back(std::move(to));
  }
  args.push_back("--");
  args.push_back(std::move(file));
  co_return co_await git_read(std::move(repo), std::move(args));
}

GitResult<std::string> CommandBackend::get_file_content_at_commit(Path repo, std::string file,
                                                                  std::string commit) {
  if (auto ok = refuse_option_like(commit, "commit"); !ok) co_return Fail(ok.error());
  // "commit:file" names the file at that commit, e.g. "HEAD:src/a.txt". The combined argument
  // begins with commit, so the check on commit covers its first character.
  co_return co_await git_read(std::move(repo), make_args("show", "--end-of-options", commit + ":" + file));
}

GitResult<void> CommandBackend::clone_repository(std::string url, Path target,
                                                 std::optional<CloneCredentials> credentials) {
  // Both checks run before any process starts.
  if (!vq_infra::text::is_valid_utf8(target.native())) co_return Fail(GitError("Invalid target path"));
  if (auto ok = check_clone_url(url); !ok) co_return Fail(GitError("Failed to clone repository", ok.error()));
  // The credential options come first because -c is a top-level git option that must precede
  // "clone". The "--" keeps url and target from being read as options.
  Args args = credential_args(credentials);
  for (auto& arg : make_args("clone", "--", std::move(url), target.native())) args.push_back(std::move(arg));
  co_return drop_output(co_await git_clone(std::move(args), credentials), "Failed to clone repository");
}

GitResult<void> CommandBackend::clone_repository_branch(std::string url, Path target, std::string branch,
                                                        std::optional<CloneCredentials> credentials) {
  constexpr const char* kMessage = "Failed to clone repository with branch";
  if (!vq_infra::text::is_valid_utf8(target.native())) co_return Fail(GitError("Invalid target path"));
  if (auto ok = check_clone_url(url); !ok) co_return Fail(GitError(kMessage, ok.error()));
  // Besides the clone checks, the branch is refused when option-like and then passed as the value
  // of --branch.
  if (auto ok = refuse_option_like(branch, "branch"); !ok) co_return Fail(GitError(kMessage, ok.error()));
  Args args = credential_args(credentials);
  for (auto& arg : make_args("clone", "--branch", std::move(branch), "--", std::move(url), target.native()))
    args.push_back(std::move(arg));
  co_return drop_output(co_await git_clone(std::move(args), credentials), kMessage);
}

GitResult<void> CommandBackend::init_repository(Path repo) {
  co_return drop_output(co_await git_write(std::move(repo), make_args("init")),
                        "Failed to initialize git repository");
}

GitResult<void> CommandBackend::set_config(Path repo, std::string key, std::string value) {
  // The same message prefixes both a refused key and a git failure; only the key is checked, and
  // value follows it as a separate argument.
  const std::string message = fmt::format("Failed to set config: {}", key);
  if (auto ok = refuse_option_like(key, "config key"); !ok) co_return Fail(GitError(message, ok.error()));
  co_return drop_output(co_await git_write(std::move(repo), make_args("config", key, std::move(value))), message);
}

GitResult<std::string> CommandBackend::get_config(Path repo, std::string key) {
  const std::string message = fmt::format("Failed to get config: {}", key);
  if (auto ok = refuse_option_like(key, "config key"); !ok) co_return Fail(GitError(message, ok.error()));
  // git config --get fails when the key is unset, so a missing key is an error here, not an empty
  // string.
  auto out = wrap(co_await git_read(std::move(repo), make_args("config", "--get", key)), message);
  if (!out) co_return out;
  co_return std::string(trim(*out));
}

GitResult<void> CommandBackend::set_global_config(std::string key, std::string value) {
  const std::string message = fmt::format("Failed to set global config: {}", key);
  if (auto ok = refuse_option_like(key, "config key"); !ok) co_return Fail(GitError(message, ok.error()));
  // Runs with --global and no repository folder.
  co_return drop_output(co_await git_write({}, make_args("config", "--global", key, std::move(value))), message);
}

GitResult<std::string> CommandBackend::get_global_config(std::string key) {
  const std::string message = fmt::format("Failed to get global config: {}", key);
  if (auto ok = refuse_option_like(key, "config key"); !ok) co_return Fail(GitError(message, ok.error()));
  auto out = wrap(co_await git_read({}, make_args("config", "--global", "--get", key)), message);
  if (!out) co_return out;
  co_return std::string(trim(*out));
}

GitResult<void> CommandBackend::clean_staging_area(Path repo) {
  // Three writes in order: add -A stages everything including deletions, reset HEAD unstages it
  // all, and add . stages again.
  if (auto added = co_await git_write(repo, make_args("add", "-A")); !added)
    co_return Fail(GitError("Failed to add all changes", std::move(added.error())));
  // reset HEAD fails in a repository without commits; this is only logged, so the final add still
  // runs.
  if (auto reset = co_await git_write(repo, make_args("reset", "HEAD")); !reset)
    VQ_WARN(kTarget, "Reset failed, might not have commit history: {}", reset.error().message());
  co_return drop_output(co_await git_write(std::move(repo), make_args("add", ".")), "Failed to re-add files");
}

GitResult<std::optional<std::string>> CommandBackend::head_commit_hash(Path repo) {
  auto out = co_await git_read(std::move(repo), make_args("rev-parse", "HEAD"));
  // Any failure, such as a repository with no HEAD commit yet, gives nullopt rather than an error.
  if (!out || trim(*out).empty()) co_return std::nullopt;
  co_return std::string(trim(*out));
}

GitResult<bool> CommandBackend::is_file_tracked(Path repo, std::string file) {
  // --error-unmatch makes ls-files fail for an untracked path, so only success means tracked.
  auto out = co_await git_read(std::move(repo), make_args("ls-files", "--error-unmatch", "--", std::move(file)));
  co_return out.has_value();
}

GitResult<bool> CommandBackend::file_has_changes(Path repo, std::string file) {
  auto out = wrap(co_await git_read(std::move(repo), make_args("status", "--porcelain", "--", std::move(file))),
                  "Failed to check file status");
  if (!out) co_return Fail(std::move(out.error()));
  // Porcelain status prints a line for each change to the path, so any non-blank output means the
  // file differs or is untracked.
  co_return !trim(*out).empty();
}

GitResult<std::optional<std::string>> CommandBackend::last_commit_for_file(Path repo,
                                                                           std::string file) {
  auto tracked = co_await is_file_tracked(repo, file);
  // A failed check or an untracked file gives nullopt before git log runs; -1 with --format=%H
  // prints only the newest hash that touched the file.
  if (!tracked || !*tracked) co_return std::nullopt;
  auto out = co_await git_read(std::move(repo), make_args("log", "-1", "--format=%H", "--", std::move(file)));
  if (!out || trim(*out).empty()) co_return std::nullopt;
  co_return std::string(trim(*out));
}

GitResult<std::vector<std::string>> CommandBackend::get_changed_files(Path repo, std::string commit) {
  constexpr const char* kMessage = "Failed to get changed files";
  if (auto ok = refuse_option_like(commit, "commit"); !ok) co_return Fail(GitError(kMessage, ok.error()));
  // NUL-separated, so names with spaces, quotes or line feeds come back exact.
  auto out = wrap(co_await git_read(std::move(repo), make_args("diff-tree", "--no-commit-id", "--name-only", "-r",
                                                      "--root", "-z", "--end-of-options", std::move(commit))),
                  kMessage);
  if (!out) co_return Fail(std::move(out.error()));
  std::vector<std::string> paths;
  // Empty pieces, such as the one after the final NUL, are dropped.
  for (std::string_view path : split(*out, '\0'))
    if (!path.empty()) paths.emplace_back(path);
  co_return paths;
}

}  // namespace vq_server::services::git
