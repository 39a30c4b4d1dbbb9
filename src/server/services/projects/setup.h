#pragma once
// What every new project gets after its content: the global skills bundle in
// `.velquin/.skills/global` and the metadata file `.velquin/metadata.json`.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vq_server::services::projects {

// Never fails towards the caller: a failure is one warning line.
boost::asio::awaitable<void> install_global_skills(std::filesystem::path project);

// Replaces `.velquin/metadata.json` with {"user_id", "project_id"} in the
// indented form. Errors: "Failed to create .velquin directory", "Failed to
// write metadata.json".
boost::asio::awaitable<std::expected<void, std::string>> write_project_metadata(
    std::filesystem::path project, std::string project_id, std::optional<std::string> user_id);

}  // namespace vq_server::services::projects
