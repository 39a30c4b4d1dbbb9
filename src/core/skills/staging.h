#pragma once
// Replacing a skill folder as a whole: the new copy is built in a fresh
// folder beside the target and renamed into place only once it is complete,
// so a failed build leaves the old copy whole. Blocking.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "infra/fs/beneath.h"

namespace vq_core::skills {

struct ReplaceError {
  enum class Stage { Build, Swap } stage;  // `build` failed, or staging and renaming did
  std::string message;
};

// Creates the target's parent folders and a staging folder beside the
// target, runs `build` on the staging folder, then swaps it in for `target`
// (a link at `target` is replaced, not followed). Everything happens beneath
// `area` (the skills root, or a project), so a link planted on the way leads
// nowhere. On any failure the staging folder is removed and `target` is as
// it was.
std::expected<void, ReplaceError> replace_folder(
    const vq_infra::fs::Beneath& area, const std::filesystem::path& target,
    const std::function<std::expected<void, std::string>(const vq_infra::fs::Beneath& staging)>& build);

}  // namespace vq_core::skills
