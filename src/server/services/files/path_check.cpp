#include "server/services/files/path_check.h"

#include <fmt/format.h>

#include "infra/fs/beneath.h"
#include "infra/fs/confine.h"
#include "server/services/files/common.h"

namespace vq_server::services::files {
namespace fs = std::filesystem;

std::string traversal(const fs::path& path) {
  return fmt::format("Path traversal detected: '{}' is outside project directory", path.string());
}

std::expected<void, std::string> validate_project_path(const fs::path& path, const fs::path& project_dir) {
  // The system would act on the name cut at the NUL while answers name the whole.
  if (vq_infra::fs::has_nul(path.native())) return std::unexpected(std::string("Path contains a NUL byte"));
  std::error_code ec;
  const fs::path canonical_project = fs::canonical(project_dir, ec);
  if (ec) return std::unexpected(std::string("Failed to canonicalize project path"));

  if (fs::exists(path, ec)) {
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(std::string("Failed to canonicalize path"));
    if (vq_infra::fs::is_within(canonical_project, canonical)) return {};
    return std::unexpected(traversal(path));
  }

  const auto rest_text = relative_text(path, project_dir);
  if (!rest_text) return std::unexpected(fmt::format("Path '{}' is not under project directory", path.string()));
  const fs::path rest(*rest_text);
  for (const auto& part : rest)
    if (part == "..") return std::unexpected(std::string("Path contains '..' component which is not allowed"));
  // The parts that exist are followed through their links (a dangling link is
  // judged by where it would create the file); only the missing tail is lexical.
  const fs::path real = vq_infra::fs::resolve_real(canonical_project / rest);
  if (vq_infra::fs::is_within(canonical_project, real)) return {};
  return std::unexpected(traversal(path));
}

}  // namespace vq_server::services::files
