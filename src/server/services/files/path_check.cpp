#include "server/services/files/path_check.h"

#include <fmt/format.h>

namespace vq_server::services::files {
namespace {

namespace fs = std::filesystem;

// Component-wise prefix test ("." components and repeated separators vanish).
bool starts_with(const fs::path& path, const fs::path& prefix) {
  auto it = path.begin();
  for (const auto& part : prefix) {
    while (it != path.end() && (it->empty() || *it == ".")) ++it;
    if (part.empty() || part == ".") continue;
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// What is left of `path` after the components of `prefix`.
fs::path remainder_after(const fs::path& path, const fs::path& prefix) {
  auto it = path.begin();
  for (const auto& part : prefix) {
    if (part.empty() || part == ".") continue;
    while (it != path.end() && (it->empty() || *it == ".")) ++it;
    ++it;
  }
  fs::path rest;
  for (; it != path.end(); ++it)
    if (!it->empty() && *it != ".") rest /= *it;
  return rest;
}

std::string traversal(const fs::path& path) {
  return fmt::format("Path traversal detected: '{}' is outside project directory", path.string());
}

}  // namespace

std::expected<void, std::string> validate_project_path(const fs::path& path, const fs::path& project_dir) {
  std::error_code ec;
  const fs::path canonical_project = fs::canonical(project_dir, ec);
  if (ec) return std::unexpected(std::string("Failed to canonicalize project path"));

  // A link counts as existing even when it dangles, so a link cannot carry a
  // new file out of the project: it is judged by its target, and a target
  // that cannot be resolved is refused.
  if (fs::exists(fs::symlink_status(path, ec))) {
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(std::string("Failed to canonicalize path"));
    if (starts_with(canonical, canonical_project)) return {};
    return std::unexpected(traversal(path));
  }

  if (!starts_with(path, project_dir))
    return std::unexpected(fmt::format("Path '{}' is not under project directory", path.string()));
  const fs::path rest = remainder_after(path, project_dir);
  for (const auto& part : rest)
    if (part == "..") return std::unexpected(std::string("Path contains '..' component which is not allowed"));
  if (starts_with(canonical_project / rest, canonical_project)) return {};
  return std::unexpected(traversal(path));
}

}  // namespace vq_server::services::files
