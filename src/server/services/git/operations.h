#pragma once
// The git endpoints' work on a resolved project folder: status, commit,
// commit log, checkout with automatic stash, and staging-area clean-up. Each
// call creates its own back end and answers a JSON record whose `success`
// tells how the git work went.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "infra/json/json.h"

namespace vq_server::services::git {

using vq_infra::json::Json;

boost::asio::awaitable<Json> git_status(std::filesystem::path project_dir, bool refresh);
boost::asio::awaitable<Json> commit_changes(std::filesystem::path project_dir, std::string message);
boost::asio::awaitable<Json> list_commits(std::filesystem::path project_dir, std::uint64_t limit,
                                          std::uint64_t offset, std::optional<std::string> branch);
boost::asio::awaitable<Json> checkout_commit(std::filesystem::path project_dir, std::string hash);
boost::asio::awaitable<Json> git_cleanup(std::filesystem::path project_dir);

// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text);

// The answer's error text for a failed checkout, chosen from the back end's
// error text (which itself reaches only the log).
std::string checkout_failure_text(std::string_view error);

}  // namespace vq_server::services::git
