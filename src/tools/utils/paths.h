#pragma once
// Path resolution shared by the file tools and the terminal tool.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vq_tools::utils {

namespace stdfs = std::filesystem;

// The canonical form of `p`, or `p` unchanged when that fails. Never fails.
stdfs::path normalize_path(const stdfs::path& p);

// Non-empty entries that can be made canonical, in canonical form; the rest
// are dropped silently.
std::vector<stdfs::path> prepare_allowed_paths(const std::vector<std::string>& entries);

// Whether VELQUIN_LOCAL_MODE equals "true" in any letter case; read each time.
bool is_local_mode();

// Resolves the model's `target` (absolute, or relative to the workspace)
// to where it really leads (`..` on real parents, symlinks followed, the
// missing tail taken as written) and accepts it inside the workspace or an
// allowed folder, or anywhere in local mode.
// Error: "Path '{target}' is outside allowed directories".
std::expected<stdfs::path, std::string> check_allowed_path(const stdfs::path& workspace,
                                                           const std::vector<stdfs::path>& allowed,
                                                           const std::string& target);

// A checked path with the folder it was allowed under: the workspace, an
// allowed folder, or the file system's root in local mode. File work goes
// through a descriptor of `base` (vq_infra::fs::Beneath) with `rel`, so a
// link swapped in after the check cannot carry it elsewhere.
struct AllowedPath {
  stdfs::path resolved;
  stdfs::path base;
  stdfs::path rel;
  bool in_workspace = false;
};
// As check_allowed_path; a NUL byte in `target` is refused too.
std::expected<AllowedPath, std::string> locate_allowed_path(const stdfs::path& workspace,
                                                            const std::vector<stdfs::path>& allowed,
                                                            const std::string& target);

// Text of a path for results; invalid UTF-8 replaced by U+FFFD.
std::string path_text(const stdfs::path& p);

// A base URL or folder text without its trailing slashes, for joining.
std::string without_trailing_slashes(std::string s);

}  // namespace vq_tools::utils
