#pragma once
// Runs one git command as a child process and waits for it asynchronously.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "infra/process/child.h"
#include "server/services/git/error.h"

namespace vq_server::services::git {

enum class GitAccess {
  // The command only reads: repository-configured hooks are switched off too.
  ReadOnly,
  Writes,
};

// Runs `git <args>` in `folder` (the server's current folder when empty) and
// gives its standard output. Every command runs with core.fsmonitor off, so a
// repository's configuration cannot make the server run a program.
boost::asio::awaitable<std::expected<std::string, GitError>> run_git_command(
    std::filesystem::path folder, std::vector<std::string> args, GitAccess access,
    vq_infra::process::EnvChanges env = {});

}  // namespace vq_server::services::git
