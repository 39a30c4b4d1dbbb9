/*
 * Replaces a folder by building the new content beside it and swapping it in with renames.
 * replace_folder makes a staging folder under a random name and lets the caller's build fill it.
 * It then moves any existing target aside, renames staging into place, and only after that removes
 * the old content. Every failure removes the staging folder, and the error's stage separates a
 * build failure from a file-system one.
 */
#include "core/skills/staging.h"

#include <fmt/format.h>

#include <random>

#include "infra/log/log.h"

namespace vq_core::skills {

namespace fs = std::filesystem;
using vq_infra::fs::Beneath;

namespace {

constexpr const char* kTarget = "vq_core::skills::staging";
constexpr int kNameTries = 8;

// A name beside `target` that nothing else uses: a dot, the target's name
// (cut short for a long one), the purpose and a random suffix.
fs::path sibling(const fs::path& target, std::string_view purpose) {
  // Each thread has its own generator, seeded once, so concurrent callers share no state.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string suffix = fmt::format(".{}-{:016x}", purpose, random());
  return target.parent_path() / vq_infra::fs::hidden_sibling_name(target.filename().native(), suffix);
}

std::unexpected<ReplaceError> swap_failure(const std::string& message) {
  return std::unexpected(ReplaceError{ReplaceError::Stage::Swap, message});
}

// Removes a staging or set-aside folder; a failure only costs disk space.
void discard(const Beneath& area, const fs::path& dir) {
  if (auto ec = area.remove_tree(dir)) VQ_WARN(kTarget, "Failed to remove {}: {}", (area.real_root() / dir).string(), ec.message());
}

}  // namespace

std::expected<void, ReplaceError> replace_folder(
    const Beneath& area, const fs::path& target,
    const std::function<std::expected<void, std::string>(const Beneath& staging)>& build) {
  if (auto ec = area.create_directories(target.parent_path())) return swap_failure(ec.message());
  fs::path staging;
  // Starting from file_exists makes the loop run at least once. It ends on success, on any other
  // error, or after kNameTries names that were already taken.
  std::error_code made = std::make_error_code(std::errc::file_exists);
  for (int attempt = 0; attempt < kNameTries && made == std::errc::file_exists; ++attempt) {
    staging = sibling(target, "staging");
    made = area.make_directory(staging);
  }
  if (made == std::errc::file_exists) return swap_failure("no free staging folder name");
  if (made) return swap_failure(made.message());

  auto folder = area.open_folder(staging);
  if (!folder) {
    discard(area, staging);
    return swap_failure(folder.error().message());
  }
  if (auto built = build(*folder); !built) {
    discard(area, staging);
    return std::unexpected(ReplaceError{ReplaceError::Stage::Build, built.error()});
  }

  // lstat does not follow links, so a link standing at target counts as present and is moved aside
  // rather than followed.
  const bool had_target = static_cast<bool>(area.lstat(target));
  const fs::path aside = sibling(target, "old");
  if (had_target) {
    if (auto ec = area.rename(target, aside, false)) {
      discard(area, staging);
      return swap_failure(ec.message());
    }
  }
  if (auto ec = area.rename(staging, target, false)) {
    // Moving the old content back is attempted, but the result of that rename is ignored.
    if (had_target) (void)area.rename(aside, target, false);
    discard(area, staging);
    return swap_failure(ec.message());
  }
  if (had_target) discard(area, aside);
  return {};
}

}  // namespace vq_core::skills
