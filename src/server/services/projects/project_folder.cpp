#include "server/services/projects/project_folder.h"

#include <fmt/format.h>

#include <system_error>

#include "infra/text/debug_form.h"

namespace vq_server::services::projects {

std::expected<std::filesystem::path, std::string> project_folder(const std::filesystem::path& base,
                                                                 std::string_view project_id) {
  const bool plain = !project_id.empty() && project_id != "." && project_id != ".." &&
                     project_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (!plain) return std::unexpected(fmt::format("Invalid project id: {}", project_id));
  std::error_code ec;
  std::filesystem::path root = std::filesystem::weakly_canonical(base, ec);
  if (ec) root = base;
  return root / std::string(project_id);
}

std::string quoted_path(const std::filesystem::path& path) { return vq_infra::text::debug_str(path.string()); }

}  // namespace vq_server::services::projects
