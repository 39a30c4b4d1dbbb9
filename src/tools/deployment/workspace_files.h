#pragma once
// The files the deployment tools keep inside a workspace: the service logs
// in .service, the deployment log in .deployment_logs, vercel.json and
// .vercel. A workspace is written by the agent and by imported repositories,
// so any of these names may be a link planted there; each is reached beneath
// the workspace, and a link that leads out of it fails the step instead of
// having the server write, empty or delete a file elsewhere.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/process/child.h"

namespace vq_tools::deployment {

using WorkspaceStep = std::expected<void, std::string>;

// `path` relative to `workspace` (where the deployment keeps it by name).
std::filesystem::path within_workspace(const std::filesystem::path& workspace, const std::filesystem::path& path);

// Creates the folder `path` and the missing folders above it.
WorkspaceStep make_workspace_folder(const std::filesystem::path& workspace, const std::filesystem::path& path);

// Makes `path` a new empty file. Whatever stood there is removed itself first
// (a link, never its target), so a process still appending to the old file
// does not write into the new one.
WorkspaceStep fresh_workspace_file(const std::filesystem::path& workspace, const std::filesystem::path& path);

// Replaces the content of the file `path` with `bytes`.
WorkspaceStep write_workspace_file(const std::filesystem::path& workspace, const std::filesystem::path& path,
                                   std::string_view bytes);

// Removes `path`: a file, a folder with everything in it, or a link itself.
// False when nothing stood there.
std::expected<bool, std::string> remove_from_workspace(const std::filesystem::path& workspace,
                                                       const std::filesystem::path& path);

// Whether something stands at `path` (links followed inside the workspace).
bool exists_in_workspace(const std::filesystem::path& workspace, const std::filesystem::path& path);

// The file's content when it can be read and holds at most `max_bytes`.
std::optional<std::string> read_workspace_file(const std::filesystem::path& workspace,
                                               const std::filesystem::path& path,
                                               std::size_t max_bytes = SIZE_MAX);

// A child's stream appended to the file `path` beneath the workspace.
vq_infra::process::Stdio workspace_log(const std::filesystem::path& workspace, const std::filesystem::path& path);

}  // namespace vq_tools::deployment
