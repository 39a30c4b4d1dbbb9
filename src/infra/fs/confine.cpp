#include "infra/fs/confine.h"

#include <vector>

namespace vq_infra::fs {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's ELOOP limit

// Appends `rest` (relative components) to the already resolved `base`.
stdfs::path resolve_from(stdfs::path base, const stdfs::path& rest, int& links) {
  bool exists_so_far = true;
  for (const auto& part : rest) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      base = base.parent_path();
      continue;
    }
    stdfs::path next = base / part;
    if (!exists_so_far) {
      base = std::move(next);
      continue;
    }
    std::error_code ec;
    const auto st = stdfs::symlink_status(next, ec);
    if (ec || !stdfs::exists(st)) {
      exists_so_far = false;
      base = std::move(next);
      continue;
    }
    if (stdfs::is_symlink(st)) {
      if (++links > kMaxLinks) {
        exists_so_far = false;
        base = std::move(next);
        continue;
      }
      stdfs::path target = stdfs::read_symlink(next, ec);
      if (ec) {
        exists_so_far = false;
        base = std::move(next);
        continue;
      }
      // The target is resolved the same way, so a dangling link is judged
      // by where it would create the file, not by its own name.
      if (target.is_absolute())
        base = resolve_from(target.root_path(), target.relative_path(), links);
      else
        base = resolve_from(base, target, links);
      continue;
    }
    base = std::move(next);
  }
  return base;
}

}  // namespace

stdfs::path resolve_real(const stdfs::path& p) {
  int links = 0;
  return resolve_from(p.root_path(), p.relative_path(), links);
}

bool is_within(const stdfs::path& root, const stdfs::path& p) {
  auto r = root.begin(), re = root.end();
  auto i = p.begin(), ie = p.end();
  for (; r != re; ++r) {
    if (r->empty()) continue;  // a trailing separator adds an empty component, matched by nothing
    if (i == ie || *i != *r) return false;
    ++i;
  }
  return true;
}

std::expected<stdfs::path, std::string> confine(const stdfs::path& root, std::string_view request) {
  const stdfs::path req{std::string(request)};
  const stdfs::path real_root = resolve_real(root);
  const stdfs::path target = resolve_real(req.is_absolute() ? req : real_root / req);
  if (is_within(real_root, target)) return target;
  return std::unexpected("Path '" + std::string(request) + "' is outside allowed directories");
}

}  // namespace vq_infra::fs
