/*
 * Runs one git command as a child process. git_argv puts -c settings in front of the caller's
 * arguments, and run_git_command runs the result in the given folder and sorts the outcome into
 * output or a GitError.
 */
#include "server/services/git/repository.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "infra/log/log.h"
#include "infra/process/run.h"
#include "infra/text/utf8.h"

namespace vq_server::services::git {
namespace {

constexpr const char* kTarget = "vq_server::services::git::repository";

std::vector<std::string> git_argv(std::vector<std::string> args, GitAccess access) {
  // The -c settings have to come before the subcommand, so they are placed ahead of the caller's
  // arguments. ReadOnly adds the hooks setting after the fsmonitor one.
  std::vector<std::string> argv = {"git", "-c", "core.fsmonitor=false"};
  if (access == GitAccess::ReadOnly) {
    argv.push_back("-c");
    argv.push_back("core.hooksPath=/dev/null");
  }
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return argv;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, GitError>> run_git_command(
    std::filesystem::path folder, std::vector<std::string> args, GitAccess access,
    vq_infra::process::EnvChanges env) {
  const std::string shown = fmt::format("{}", fmt::join(args, " "));
  VQ_DEBUG(kTarget, "Executing git command: git {}", shown);
  vq_infra::process::RunOptions options;
  if (!folder.empty()) options.cwd = std::move(folder);
  options.env = std::move(env);
  // Git's output is the operation's result and is kept whole.
  options.max_output_bytes = std::numeric_limits<std::size_t>::max();
  auto child = co_await vq_infra::process::run(git_argv(std::move(args), access), std::move(options));
  // Three failures are kept apart. Either the child could not be started, or it exited
  // unsuccessfully and its stderr, with bad bytes replaced, goes into the error. Otherwise its
  // output is not valid UTF-8 and is rejected, not repaired.
  if (!child)
    co_return std::unexpected(GitError("Failed to execute git command", GitError(child.error().message)));
  if (!child->status.success()) {
    std::string err = vq_infra::text::utf8_lossy(child->stderr_.text());
    VQ_ERROR(kTarget, "Git command failed: git {}, error: {}", shown, err);
    co_return std::unexpected(GitError(fmt::format("Git operation failed: {}", err)));
  }
  std::string out = child->stdout_.text();
  if (!vq_infra::text::is_valid_utf8(out))
    co_return std::unexpected(GitError("Failed to parse git command output as UTF-8",
                                       GitError("invalid UTF-8 sequence in output")));
  co_return out;
}

}  // namespace vq_server::services::git
