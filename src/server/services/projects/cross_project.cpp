#include "server/services/projects/cross_project.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "infra/fs/confine.h"
#include "infra/log/log.h"
#include "server/services/projects/project_folder.h"

namespace vq_server::services::projects {

namespace fs = std::filesystem;
using vq_infra::json::Json;

namespace {

constexpr const char* kTarget = "vq_server::api::cross_project";
using Fail = std::unexpected<CrossProjectFailure>;
template <class T>
using Result = std::expected<T, CrossProjectFailure>;

constexpr std::array<std::string_view, 27> kSkipNames = {
    ".git", "node_modules", ".venv", "venv", "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache", ".tox",
    ".eggs", ".next", "dist", "build", ".nuxt", ".output", ".svelte-kit", ".astro", "target", "bin", "obj",
    ".gradle", ".idea", ".vscode", ".cache", ".temp", ".tmp", "coverage"};

Fail fail(unsigned status, std::string message) { return Fail(CrossProjectFailure{status, std::move(message)}); }

struct Measure {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// Walks the source without following links, entering no skipped folder.
template <class Visit>
std::expected<void, std::string> walk(const fs::path& source, Visit&& visit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(source, fs::directory_options::none, ec), end;
  if (ec) return std::unexpected(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const auto type = it->symlink_status(ec).type();
    if (ec) return std::unexpected(ec.message());
    if (is_skipped_name(it->path().filename().native())) {
      if (type == fs::file_type::directory) it.disable_recursion_pending();
      continue;
    }
    if (auto ok = visit(*it, type); !ok) return ok;
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

Result<Measure> calculate_size(const fs::path& source) {
  std::error_code ec;
  const auto state = fs::symlink_status(source, ec);
  if (!fs::exists(state)) return fail(404, fmt::format("Path not found: {}", quoted_path(source)));
  if (!fs::is_directory(state)) {
    const auto size = fs::file_size(source, ec);
    if (ec) return fail(500, fmt::format("Failed to get file size: {}", ec.message()));
    return Measure{size, 1};
  }
  Measure total;
  std::string metadata_error;
  auto walked = walk(source, [&](const fs::directory_entry& entry, fs::file_type type) -> std::expected<void, std::string> {
    if (type != fs::file_type::regular) return {};
    std::error_code size_ec;
    const auto size = entry.file_size(size_ec);
    if (size_ec) {
      metadata_error = size_ec.message();
      return std::unexpected(metadata_error);
    }
    total.bytes += size;
    ++total.files;
    return {};
  });
  if (!walked) {
    if (!metadata_error.empty()) return fail(500, fmt::format("Failed to get metadata: {}", metadata_error));
    return fail(500, fmt::format("Failed to walk directory: {}", walked.error()));
  }
  return total;
}

Result<void> copy_one_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail(500, fmt::format("Failed to create parent directory: {}", ec.message()));
  // The copy takes the source's permission bits with it.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(500, fmt::format("Failed to copy file: {}", ec.message()));
  return {};
}

Result<void> prepare_target(const fs::path& final_target, bool overwrite) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(final_target, ec))) return {};
  if (!overwrite) return fail(409, "Target already exists");
  fs::remove_all(final_target, ec);
  if (ec) return fail(500, fmt::format("Failed to remove existing target: {}", ec.message()));
  return {};
}

Result<void> copy_folder(const fs::path& source, const fs::path& final_target, bool overwrite) {
  if (auto ready = prepare_target(final_target, overwrite); !ready) return ready;
  std::error_code ec;
  fs::create_directories(final_target, ec);
  if (ec) return fail(500, fmt::format("Failed to create target directory: {}", ec.message()));
  std::optional<CrossProjectFailure> failure;
  auto walked = walk(source, [&](const fs::directory_entry& entry, fs::file_type type) -> std::expected<void, std::string> {
    const fs::path destination = final_target / entry.path().lexically_relative(source);
    if (type == fs::file_type::directory) {
      std::error_code dir_ec;
      fs::create_directories(destination, dir_ec);
      if (dir_ec) failure = CrossProjectFailure{500, fmt::format("Failed to create directory: {}", dir_ec.message())};
    } else if (type == fs::file_type::regular) {
      if (auto copied = copy_one_file(entry.path(), destination); !copied) failure = copied.error();
    }
    // Links are not copied: one could carry a file from outside the projects into a project.
    if (failure) return std::unexpected(failure->message);
    return {};
  });
  if (failure) return Fail(*failure);
  if (!walked) return fail(500, fmt::format("Failed to walk source directory: {}", walked.error()));
  return {};
}

Result<void> copy_entry(const fs::path& source, const fs::path& final_target, bool overwrite, bool is_folder) {
  if (is_folder) return copy_folder(source, final_target, overwrite);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(final_target, ec)) && !overwrite) return fail(409, "Target already exists");
  return copy_one_file(source, final_target);
}

Result<void> move_entry(const fs::path& source, const fs::path& final_target, bool overwrite, bool is_folder) {
  std::error_code ec;
  if (!is_folder) {
    if (fs::exists(fs::symlink_status(final_target, ec)) && !overwrite) return fail(409, "Target already exists");
    fs::create_directories(final_target.parent_path(), ec);
    if (ec) return fail(500, fmt::format("Failed to create parent directory: {}", ec.message()));
    fs::rename(source, final_target, ec);
    if (ec) return fail(500, fmt::format("Failed to move file: {}", ec.message()));
    return {};
  }
  if (auto ready = prepare_target(final_target, overwrite); !ready) return ready;
  // A rename moves the folder whole, with the entries a copy would leave out,
  // so nothing is lost; only across file systems is it copied, and then the
  // source is removed only when it held nothing but what was copied.
  fs::rename(source, final_target, ec);
  if (!ec) return {};
  if (ec != std::errc::cross_device_link) return fail(500, fmt::format("Failed to move file: {}", ec.message()));
  if (auto copied = copy_folder(source, final_target, false); !copied) return copied;
  bool skipped_any = false;
  for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_skipped_name(it->path().filename().native()) || it->is_symlink()) skipped_any = true;
  }
  if (skipped_any) return {};
  fs::remove_all(source, ec);
  if (ec) return fail(500, fmt::format("Failed to remove source directory: {}", ec.message()));
  return {};
}

Result<fs::path> confined(const fs::path& base, const std::string& path) {
  auto inside = vq_infra::fs::confine(base, path);
  if (!inside) return fail(403, inside.error());
  return *inside;
}

}  // namespace

bool is_skipped_name(std::string_view name) {
  for (auto skip : kSkipNames)
    if (skip == name) return true;
  return false;
}

std::expected<Json, CrossProjectFailure> copy_or_move(const CrossProjectOrder& order) {
  auto source = confined(order.base, order.source);
  if (!source) return Fail(source.error());
  auto target = confined(order.base, order.target);
  if (!target) return Fail(target.error());
  std::error_code ec;
  const auto state = fs::symlink_status(*source, ec);
  if (!fs::exists(state)) return fail(404, fmt::format("Source path not found: {}", quoted_path(order.source)));
  const fs::path parent = target->parent_path();
  if (!parent.empty() && !fs::exists(parent, ec))
    return fail(404, fmt::format("Target parent directory not found: {}", quoted_path(parent)));
  auto measured = calculate_size(*source);
  if (!measured) return Fail(measured.error());
  if (measured->bytes > kCrossProjectSizeLimit)
    return fail(400, fmt::format("Total size {} exceeds 500MB limit", measured->bytes));

  fs::path final_target = *target;
  if (fs::is_directory(fs::symlink_status(*target, ec))) {
    if (source->filename().empty()) return fail(400, "Invalid source path");
    final_target = *target / source->filename();
  }
  // Replacing the source or a folder above it would destroy the source, and a
  // copy into the source's own tree would meet its own output.
  if (vq_infra::fs::is_within(final_target, *source) || vq_infra::fs::is_within(*source, final_target))
    return fail(400, "Target must not be the source, inside it or above it");
  // The projects base itself is never replaced.
  if (vq_infra::fs::is_within(final_target, vq_infra::fs::resolve_real(fs::absolute(order.base))))
    return fail(400, "Target must not be the projects base folder");

  const bool is_folder = fs::is_directory(state);
  auto done = order.move ? move_entry(*source, final_target, order.overwrite, is_folder)
                         : copy_entry(*source, final_target, order.overwrite, is_folder);
  if (!done) return Fail(done.error());
  const char* operation = order.move ? "move" : "copy";
  VQ_INFO(kTarget, "[CROSS_PROJECT] {}: {} -> {} by user={}", operation, quoted_path(*source), quoted_path(final_target),
          order.user_id);
  Json answer = Json::object();
  answer["success"] = true;
  answer["operation"] = operation;
  answer["source_path"] = source->string();
  answer["target_path"] = final_target.string();
  answer["files_count"] = measured->files;
  answer["total_size"] = measured->bytes;
  return answer;
}

}  // namespace vq_server::services::projects
