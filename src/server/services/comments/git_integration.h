#pragma once
// The git facts the comment endpoints stamp threads with.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace vq_server::services::comments::git_integration {

// The commit HEAD is at; nothing outside a repository or before its first commit.
boost::asio::awaitable<std::optional<std::string>> current_commit(std::filesystem::path project_dir);

// Whether git's index holds `file`; a git failure counts as not tracked.
boost::asio::awaitable<bool> is_tracked(std::filesystem::path project_dir, std::string file);

}  // namespace vq_server::services::comments::git_integration
