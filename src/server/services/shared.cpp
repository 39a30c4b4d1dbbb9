/*
 * Turns request headers into a project folder on disk, giving either the path or an HTTP status
 * and message. resolve_project_dir reads one header, chosen by state.use_direct_project_path, and
 * percent-decodes it, keeping the raw text when the decoded bytes are not valid UTF-8. It then
 * either takes the value as a full path or joins it under state.base_path and requires the result
 * to stay below that base. resolve_project_dir_with_path lets a path from the request body
 * override the headers. Every not-found case shares one 404.
 */
#include "server/services/shared.h"

#include "infra/log/log.h"
#include "infra/text/utf8.h"

#include <system_error>

namespace vq_server::services::shared {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vq_server::services::shared";

bool path_exists(const fs::path& p) {
  std::error_code ec;
  // An empty path counts as missing, and a filesystem error leaves ec set and returns false, so
  // errors read as not found.
  return !p.empty() && fs::exists(p, ec);
}

// True when `candidate`, with links and ".." resolved, lies strictly below `base`.
bool strictly_inside(const fs::path& base, const fs::path& candidate) {
  std::error_code ec;
  // weakly_canonical resolves links in the existing prefix and normalizes the rest, so a name need
  // not exist yet for this check.
  auto real_base = fs::weakly_canonical(base, ec);
  if (ec) return false;
  auto real = fs::weakly_canonical(candidate, ec);
  if (ec) return false;
  auto rel = real.lexically_relative(real_base);
  // Example: base /p and candidate /p/a/../b give rel "b", accepted; /p/../q gives "../q" and /p
  // itself gives ".", both rejected.
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

ResolveError not_found() { return {404, "Project directory not found"}; }

}  // namespace

std::optional<std::string> readable_header(const http::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value) return std::nullopt;
  // Any byte outside tab and 0x20..0x7e, including non-ASCII UTF-8, makes the header count as
  // absent.
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
  return std::string(*value);
}

ResolveResult resolve_project_dir(const http::Headers& headers, const ProjectPathState& state) {
  const bool direct = state.use_direct_project_path;
  auto raw = readable_header(headers, direct ? "X-Project-Path" : "X-Project-Dir-Name");
  if (!raw) {
    return std::unexpected(ResolveError{
        400, direct ? "Missing X-Project-Path header" : "Missing project directory name"});
  }
  std::string decoded = http::percent_decode(*raw);
  // Example: "%FF" decodes to one lone byte, which is not valid UTF-8, so the literal "%FF" is
  // used instead.
  if (!vq_infra::text::is_valid_utf8(decoded)) decoded = *raw;

  if (direct) {
    fs::path path(decoded);
    // In direct mode only existence is checked; the path is not tied to base_path.
    if (path_exists(path)) return path;
    VQ_WARN(kTarget, "Project directory not found (X-Project-Path): {}", path.string());
    return std::unexpected(not_found());
  }

  // A name must stay a folder of the projects base: an empty name would be the
  // base itself, and an absolute name or ".." would reach other folders.
  if (decoded.empty()) return std::unexpected(ResolveError{400, "Missing project directory name"});
  fs::path joined = state.base_path / decoded;
  // The absolute check comes first because joining an absolute name replaces base_path entirely.
  if (fs::path(decoded).is_absolute() || !strictly_inside(state.base_path, joined) || !path_exists(joined)) {
    VQ_WARN(kTarget, "Project directory not found (X-Project-Dir-Name={}): {}", decoded, joined.string());
    return std::unexpected(not_found());
  }
  return joined;
}

ResolveResult resolve_project_dir_with_path(const std::optional<std::string>& project_path,
                                            const http::Headers& headers,
                                            const ProjectPathState& state) {
  // Without a body path this behaves exactly like resolve_project_dir.
  if (!project_path) return resolve_project_dir(headers, state);
  fs::path path(*project_path);
  if (path_exists(path)) return path;
  VQ_WARN(kTarget, "Project directory not found: {}", path.string());
  return std::unexpected(not_found());
}

}  // namespace vq_server::services::shared
