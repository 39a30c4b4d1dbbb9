/*
 * Maps a project id to its folder path and works on that folder only through a root opened on its
 * parent, acting on the single name inside it; project_folder vets the id before any other
 * function here gets the path.
 */
#include "server/services/projects/project_folder.h"

#include <fmt/format.h>

#include <system_error>

#include "infra/text/debug_form.h"

namespace vq_server::services::projects {

std::expected<std::filesystem::path, std::string> project_folder(const std::filesystem::path& base,
                                                                 std::string_view project_id) {
  // The explicit length 3 puts NUL in the searched set; a plain C string literal would end before
  // it. Example: "abc" passes, while "a/b", ".." and "" are refused.
  const bool plain = !project_id.empty() && project_id != "." && project_id != ".." &&
                     project_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (!plain) return std::unexpected(fmt::format("Invalid project id: {}", project_id));
  std::error_code ec;
  std::filesystem::path root = std::filesystem::weakly_canonical(base, ec);
  // When the base cannot be made canonical it is used as given.
  if (ec) root = base;
  return root / std::string(project_id);
}

std::error_code make_project_folder(const std::filesystem::path& project, bool* created) {
  // The base is the server's own configured folder, not a request's path.
  std::error_code ec;
  std::filesystem::create_directories(project.parent_path(), ec);
  if (ec) return ec;
  auto base = vq_infra::fs::Beneath::open_root(project.parent_path());
  if (!base) return base.error();
  const auto made = base->make_directory(project.filename());
  // An already existing entry is accepted here; open_folder below then decides whether it is a
  // usable folder.
  if (made && made != std::errc::file_exists) return made;
  // created is true only when make_directory returned no error.
  if (created) *created = !made;
  auto folder = base->open_folder(project.filename());
  return folder ? std::error_code{} : folder.error();
}

vq_infra::fs::FsResult<vq_infra::fs::Beneath> open_project_folder(const std::filesystem::path& project) {
  auto base = vq_infra::fs::Beneath::open_root(project.parent_path());
  if (!base) return std::unexpected(base.error());
  return base->open_folder(project.filename());
}

std::error_code remove_project_folder(const std::filesystem::path& project) {
  auto base = vq_infra::fs::Beneath::open_root(project.parent_path());
  if (!base) return base.error();
  return base->remove_tree(project.filename());
}

std::string quoted_path(const std::filesystem::path& path) { return vq_infra::text::debug_str(path.string()); }

}  // namespace vq_server::services::projects
