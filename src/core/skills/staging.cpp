#include "core/skills/staging.h"

#include <fmt/format.h>

#include <random>

#include "infra/log/log.h"

namespace vq_core::skills {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vq_core::skills::staging";

// A name beside `target` that nothing else uses: a dot, the target's name,
// the purpose and a random suffix.
fs::path sibling(const fs::path& target, std::string_view purpose) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return target.parent_path() / fmt::format(".{}.{}-{:016x}", target.filename().string(), purpose, random());
}

std::unexpected<ReplaceError> swap_failure(const std::string& message) {
  return std::unexpected(ReplaceError{ReplaceError::Stage::Swap, message});
}

// Removes a staging or set-aside folder; a failure only costs disk space.
void discard(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) VQ_WARN(kTarget, "Failed to remove {}: {}", dir.string(), ec.message());
}

}  // namespace

// The target lies in the skills area the server keeps (SKILLS_PATH, a name
// already checked by the caller) and the staging and set-aside folders are
// siblings it names itself: the renames and removals act on those names.
std::expected<void, ReplaceError> replace_folder(
    const fs::path& target, const std::function<std::expected<void, std::string>(const fs::path&)>& build) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return swap_failure(ec.message());
  fs::path staging;
  bool created = false;
  for (int attempt = 0; attempt < 8 && !created; ++attempt) {
    staging = sibling(target, "staging");
    created = fs::create_directory(staging, ec);
    if (ec) return swap_failure(ec.message());
  }
  if (!created) return swap_failure("no free staging folder name");

  if (auto built = build(staging); !built) {
    discard(staging);
    return std::unexpected(ReplaceError{ReplaceError::Stage::Build, built.error()});
  }

  const bool had_target = fs::exists(fs::symlink_status(target, ec));
  const fs::path aside = sibling(target, "old");
  if (had_target) {
    fs::rename(target, aside, ec);
    if (ec) {
      discard(staging);
      return swap_failure(ec.message());
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    const std::string message = ec.message();
    if (had_target) fs::rename(aside, target, ec);
    discard(staging);
    return swap_failure(message);
  }
  if (had_target) discard(aside);
  return {};
}

}  // namespace vq_core::skills
