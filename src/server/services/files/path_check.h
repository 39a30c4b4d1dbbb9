#pragma once
// The test that a path built from request input lies inside the project
// folder. An existing target is judged by where it really is (links and ".."
// resolved). A target that does not exist yet must lie lexically under the
// project folder without any ".." component, and is then judged by where its
// deepest existing ancestor really is, so a linked folder cannot carry a new
// file out of the project.
#include <expected>
#include <filesystem>
#include <string>

namespace vq_server::services::files {

// `path` is the project folder joined with the request path; `project_dir`
// the folder as resolved from the headers. The error is one of the texts
// that clients see after "Path validation failed: "; a NUL byte anywhere is
// refused first.
std::expected<void, std::string> validate_project_path(const std::filesystem::path& path,
                                                       const std::filesystem::path& project_dir);

// "Path traversal detected: '{path}' is outside project directory".
std::string traversal(const std::filesystem::path& path);

}  // namespace vq_server::services::files
