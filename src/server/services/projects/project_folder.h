#pragma once
// A project id names one folder directly under the projects base; anything
// else (empty, ".", "..", a separator, NUL, an absolute path) is refused
// before any file is touched.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vq_server::services::projects {

// The project's folder: the canonical base joined with the id. The error is
// the text of a 400 answer: "Invalid project id: <id>".
std::expected<std::filesystem::path, std::string> project_folder(const std::filesystem::path& base,
                                                                 std::string_view project_id);

// Path text in the quoted form of log lines and messages.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace vq_server::services::projects
