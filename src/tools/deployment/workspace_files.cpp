/*
 * Carries out the deployment tools' file steps on paths inside a workspace. Each function first
 * turns its path into one relative to the workspace with within_workspace. It then opens the
 * workspace through Beneath::open_root and performs its single step through that root handle, so
 * the name is resolved beneath the workspace. A failure becomes a message naming the step, the
 * full path and the system error. No state is kept between calls.
 */
#include "tools/deployment/workspace_files.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "infra/fs/beneath.h"

namespace vq_tools::deployment {
namespace {

namespace fs = std::filesystem;
using vq_infra::fs::Beneath;

// The message shows the joined full path with the system's text, for example "cannot remove
// /w/.vercel: Permission denied".
std::string failure(const char* what, const fs::path& workspace, const fs::path& rel, const std::error_code& ec) {
  return fmt::format("cannot {} {}: {}", what, (workspace / rel).string(), ec.message());
}

}  // namespace

fs::path within_workspace(const fs::path& workspace, const fs::path& path) {
  // A path given relative stays as it is. One outside the workspace becomes
  // "../...", and the workspace itself "..", which every step below refuses:
  // none of them acts on the workspace as a whole.
  if (path.is_relative()) return path;
  std::error_code ec;
  // The conversion is lexical and never touches the disk. With workspace /w, "/w/.service/a.log"
  // gives ".service/a.log" and "/etc/x" gives "../etc/x".
  const fs::path rel = path.lexically_relative(fs::absolute(workspace, ec));
  return rel.empty() || rel == "." ? fs::path("..") : rel;
}

WorkspaceStep make_workspace_folder(const fs::path& workspace, const fs::path& path) {
  const fs::path rel = within_workspace(workspace, path);
  auto root = Beneath::open_root(workspace);
  if (!root) return std::unexpected(failure("create", workspace, rel, root.error()));
  if (auto ec = root->create_directories(rel)) return std::unexpected(failure("create", workspace, rel, ec));
  return {};
}

WorkspaceStep fresh_workspace_file(const fs::path& workspace, const fs::path& path) {
  const fs::path rel = within_workspace(workspace, path);
  auto root = Beneath::open_root(workspace);
  if (!root) return std::unexpected(failure("create", workspace, rel, root.error()));
  // Finding nothing to remove is not an error here, since the goal is only that the name is free.
  if (auto ec = root->remove_file(rel); ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(failure("remove", workspace, rel, ec));
  // O_EXCL makes creation fail if something appeared at the name after the removal, instead of
  // reusing it. O_CLOEXEC keeps the descriptor out of child processes.
  auto made = root->open(rel, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (!made) return std::unexpected(failure("create", workspace, rel, made.error()));
  return {};
}

WorkspaceStep write_workspace_file(const fs::path& workspace, const fs::path& path, std::string_view bytes) {
  const fs::path rel = within_workspace(workspace, path);
  auto root = Beneath::open_root(workspace);
  if (!root) return std::unexpected(failure("write", workspace, rel, root.error()));
  if (auto ec = root->replace_file(rel, bytes)) return std::unexpected(failure("write", workspace, rel, ec));
  return {};
}

std::expected<bool, std::string> remove_from_workspace(const fs::path& workspace, const fs::path& path) {
  const fs::path rel = within_workspace(workspace, path);
  auto root = Beneath::open_root(workspace);
  if (!root) return std::unexpected(failure("remove", workspace, rel, root.error()));
  if (auto ec = root->remove_tree(rel)) {
    // Nothing at the name is reported as false, not as a failure, so callers can tell "already
    // gone" apart from a real error.
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(failure("remove", workspace, rel, ec));
  }
  return true;
}

bool exists_in_workspace(const fs::path& workspace, const fs::path& path) {
  auto root = Beneath::open_root(workspace);
  // Any failure, including one opening the workspace itself, reads as "nothing there".
  return root && root->stat(within_workspace(workspace, path)).has_value();
}

std::optional<std::string> read_workspace_file(const fs::path& workspace, const fs::path& path,
                                               std::size_t max_bytes) {
  auto root = Beneath::open_root(workspace);
  // Failures are not told apart: an unopenable workspace, a missing file and an oversized one all
  // give nullopt.
  if (!root) return std::nullopt;
  auto bytes = root->read_file(within_workspace(workspace, path), max_bytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

vq_infra::process::Stdio workspace_log(const fs::path& workspace, const fs::path& path) {
  return vq_infra::process::Stdio::file_beneath(workspace, within_workspace(workspace, path));
}

}  // namespace vq_tools::deployment
