#pragma once
// The git steps of server start-up: git quoting off, the server's global
// ignore file, and core.excludesFile pointing at it. Failures are logged and
// the start goes on.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

namespace vq_server::services::git {

// ".qx-gitignore" in the user's home folder, or in the working folder when no
// home folder is known.
std::filesystem::path global_ignore_file_path();

// The ignore file's content: the server's three patterns, then, when the
// user's previous excludes file is known, a marker line naming it and its
// rules, so they stay in effect.
std::string global_ignore_content(const std::string& previous_path, const std::string& previous_rules);

boost::asio::awaitable<void> init_git_settings();

}  // namespace vq_server::services::git
