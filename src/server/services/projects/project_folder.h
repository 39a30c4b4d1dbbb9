#pragma once
// A project id names one folder directly under the projects base; anything
// else (empty, ".", "..", a separator, NUL, an absolute path) is refused
// before any file is touched.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "infra/fs/beneath.h"

namespace vq_server::services::projects {

// The project's folder: the canonical base joined with the id. The error is
// the text of a 400 answer: "Invalid project id: <id>".
std::expected<std::filesystem::path, std::string> project_folder(const std::filesystem::path& base,
                                                                 std::string_view project_id);

// Creates the project folder `project` (a path from `project_folder`), the
// projects base too when it is missing; an existing folder is accepted. A
// link standing at the project's name is refused (ELOOP), so nothing a
// creation writes can land in the link's target. `created` tells whether the
// folder is new.
std::error_code make_project_folder(const std::filesystem::path& project, bool* created = nullptr);

// The existing project folder as a root to work beneath; a link standing at
// the project's name is refused (ELOOP), ENOENT when there is none.
vq_infra::fs::FsResult<vq_infra::fs::Beneath> open_project_folder(const std::filesystem::path& project);

// Removes the project folder with everything in it, links never followed;
// a link at its name is removed itself.
std::error_code remove_project_folder(const std::filesystem::path& project);

// Path text in the quoted form of log lines and messages.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace vq_server::services::projects
