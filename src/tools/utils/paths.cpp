/*
 * Resolves paths the model names against the workspace and a list of allowed folders, for the file
 * tools and the terminal tool. check_allowed_path turns a target into its real location and
 * accepts it only inside the workspace or an allowed folder, unless local mode is on.
 * locate_allowed_path runs that check, then records which folder let the path in and the path
 * relative to that folder. Allowed folders are expected in the canonical form that
 * prepare_allowed_paths produces, because containment is tested against them as given.
 */
#include "tools/utils/paths.h"

#include "core/utils/utf8.h"
#include "infra/fs/beneath.h"
#include "infra/fs/confine.h"
#include "infra/process/secret_settings.h"

#include <algorithm>
#include <cstdlib>

namespace vq_tools::utils {

// stdfs::canonical needs the path to exist. A missing file, or any other error, gives back `p` as
// written, so a relative `p` stays relative.
stdfs::path normalize_path(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  return ec ? p : c;
}

// An allowed folder that does not exist when this runs fails canonical and is dropped. It is never
// accepted later, even if it is created afterwards.
std::vector<stdfs::path> prepare_allowed_paths(const std::vector<std::string>& entries) {
  std::vector<stdfs::path> out;
  for (const auto& e : entries) {
    if (e.empty()) continue;
    std::error_code ec;
    auto c = stdfs::canonical(e, ec);
    if (!ec) out.push_back(std::move(c));
  }
  return out;
}

bool is_local_mode() {
  const char* v = vq_infra::process::env_setting("VELQUIN_LOCAL_MODE");
  if (!v) return false;
  std::string s(v);
  // Each char is cast to unsigned char before tolower, because bytes above 0x7F would otherwise be
  // negative. "TRUE" and "True" count as true; "1" and "yes" do not.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "true";
}

std::expected<stdfs::path, std::string> check_allowed_path(const stdfs::path& workspace,
                                                           const std::vector<stdfs::path>& allowed,
                                                           const std::string& target) {
  // The system would act on the name cut at the NUL.
  if (vq_infra::fs::has_nul(target)) return std::unexpected("Path '" + target + "' is outside allowed directories");
  const stdfs::path t(target);
  // An absolute target replaces the workspace. A relative one is appended to it: workspace /w and
  // target "a/../b" give /w/a/../b, and resolve_real then settles the "..".
  const stdfs::path joined = t.is_absolute() ? t : workspace / t;
  std::error_code ec;
  // This only matters when the workspace itself is relative. If absolute() fails, the joined form
  // is resolved as it stands.
  const stdfs::path absolute = joined.is_absolute() ? joined : stdfs::absolute(joined, ec);
  const stdfs::path resolved = vq_infra::fs::resolve_real(ec ? joined : absolute);
  // Local mode skips every containment test but still returns the resolved form.
  if (is_local_mode()) return resolved;
  // The workspace is resolved too, so a workspace reached through a symlink compares in the same
  // real form as `resolved`.
  if (vq_infra::fs::is_within(vq_infra::fs::resolve_real(workspace), resolved)) return resolved;
  for (const auto& a : allowed)
    if (vq_infra::fs::is_within(a, resolved)) return resolved;
  return std::unexpected("Path '" + target + "' is outside allowed directories");
}

std::expected<AllowedPath, std::string> locate_allowed_path(const stdfs::path& workspace,
                                                            const std::vector<stdfs::path>& allowed,
                                                            const std::string& target) {
  auto refused = [&] { return std::unexpected("Path '" + target + "' is outside allowed directories"); };
  auto resolved = check_allowed_path(workspace, allowed, target);
  if (!resolved) return std::unexpected(resolved.error());
  // `rel` is computed lexically from two resolved paths. For example, base /w and resolved
  // /w/src/a.c give src/a.c.
  auto under = [&](const stdfs::path& base, bool in_workspace) {
    return AllowedPath{*resolved, base, resolved->lexically_relative(base), in_workspace};
  };
  const stdfs::path ws = vq_infra::fs::resolve_real(workspace);
  // The workspace is tested first, so a path inside both the workspace and an allowed folder gets
  // in_workspace true. Among allowed folders, the first match in list order wins.
  if (vq_infra::fs::is_within(ws, *resolved)) return under(ws, true);
  for (const auto& a : allowed)
    if (vq_infra::fs::is_within(a, *resolved)) return under(a, false);
  // In local mode an outside path is based at its root, so /etc/hosts gives base "/" and rel
  // "etc/hosts".
  if (is_local_mode()) return under(resolved->root_path(), false);
  return refused();
}

std::string path_text(const stdfs::path& p) { return vq_core::utils::to_valid_utf8(p.native()); }

// For example, "api/v1//" becomes "api/v1". Text made only of slashes becomes empty.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace vq_tools::utils
