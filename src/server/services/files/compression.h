#pragma once
// Packing a project folder into a ZIP file on disk: DEFLATE level 6, Unix
// modes, one time stamp for every entry, version-control, dependency, cache
// and build folders left out.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vq_server::services::files {

// Entries whose own name is one of these are never packed (nor anything below).
bool is_zip_skipped(std::string_view name);

// Writes the archive of `folder` to `archive_path`, entry names relative to
// `project_dir`. A link is packed only when it leads to somewhere inside the
// project. Blocking. The error text names the failed step.
std::expected<void, std::string> zip_directory(const std::filesystem::path& folder,
                                               const std::filesystem::path& project_dir,
                                               const std::filesystem::path& archive_path);

// A file at least this large cannot be packed.
inline constexpr std::uint64_t kMaxZipEntryBytes = 4'294'967'296;

}  // namespace vq_server::services::files
