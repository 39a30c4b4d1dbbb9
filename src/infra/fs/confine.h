#pragma once
// Resolving paths that come from requests or models inside a root folder.
// A path is judged by where it really leads: `..` is applied to real parents,
// every existing component is resolved through its symlinks (dangling ones
// included), and only the part that does not exist yet is taken as written.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vq_infra::fs {

namespace stdfs = std::filesystem;

// The absolute path `p` really names: existing components canonicalised
// (symlinks followed), the missing tail normalised lexically. `p` must be
// absolute. Never fails; a symlink loop leaves the rest of the path lexical.
stdfs::path resolve_real(const stdfs::path& p);

// Whether `p` equals `root` or lies below it, component by component.
// Both paths should already be resolved.
bool is_within(const stdfs::path& root, const stdfs::path& p);

// Joins a relative `request` onto `root` (an absolute one stands alone),
// resolves it and accepts it only inside the resolved root.
// The error text is "Path '{request}' is outside allowed directories".
std::expected<stdfs::path, std::string> confine(const stdfs::path& root, std::string_view request);

}  // namespace vq_infra::fs
