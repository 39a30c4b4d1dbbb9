#pragma once
// The agent profile files of a project (SOUL.md, IDENTITY.md, ...), copied
// into `.velquin/.agent` from the product's object storage.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "infra/json/json.h"

namespace vq_server::services::projects {

inline constexpr std::array<std::string_view, 7> kAgentProfileFiles = {
    "SOUL.md", "IDENTITY.md", "USER.md", "TOOLS.md", "HEARTBEAT.md", "MEMORY.md", "BOOTSTRAP.md"};

std::filesystem::path agent_profile_folder(const std::filesystem::path& project);

// The profile file `name` of `project`. True: the file is in place; false:
// the download failed at the HTTP level (logged); an error: the client could
// not be built, or reading or writing failed (also a link at the file's name
// that leads out of the project: it is never written through).
boost::asio::awaitable<std::expected<bool, std::string>> fetch_agent_file(std::string name,
                                                                          std::filesystem::path project, bool force);

// Downloads the missing files of the list, all at once; single failures do not fail it.
boost::asio::awaitable<std::expected<void, std::string>> ensure_agent_files(std::filesystem::path project);

struct AgentFilesAnswer {
  unsigned status;
  vq_infra::json::Json json;  // the answer when status is 200
  std::string text;           // the plain-text answer otherwise
};

boost::asio::awaitable<AgentFilesAnswer> download_agent_files(std::filesystem::path project, std::string project_id,
                                                              bool force);
boost::asio::awaitable<AgentFilesAnswer> download_agent_file(std::filesystem::path project, std::string project_id,
                                                             std::string filename, bool force);

}  // namespace vq_server::services::projects
