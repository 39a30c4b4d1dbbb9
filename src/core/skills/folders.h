#pragma once
// Skill folders on disk: the skills root named by the environment, the skill
// folders directly inside a folder, and the copy of a whole skill folder.
// A skill folder is a folder holding an entry named "SKILL.md". Everything
// here is blocking file-system work; servers call it on the blocking pool.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "infra/fs/beneath.h"

namespace vq_core::skills {

// `SKILLS_PATH` as given (no "~" expansion, no existence check); nothing when
// it is unset or not valid UTF-8. An empty value gives an empty path.
std::optional<std::filesystem::path> env_skills_path();

// Full paths of the folders directly inside `dir` (links followed) that hold
// an entry named "SKILL.md", ascending by folder name in byte order. A folder
// that cannot be listed gives an empty list; unreadable entries are skipped.
std::vector<std::filesystem::path> list_skill_folders(const std::filesystem::path& dir);

// Creates `target` with its missing parents and copies `source` into it:
// sub-folders recursively, every other entry by content as a file, replacing
// whatever stands at that name in `target` (a link there is replaced, never
// written through). A link is followed only while it stays inside `source`;
// one that leads out of it (to a system file, another user's folder) or
// nowhere is left out with a warning, so a published or pulled skill never
// carries a file from elsewhere on the machine. A FIFO, a device or a socket
// is left out too, never opened. A link to a folder fails.
// Stops at the first error and leaves what was copied so far.
std::error_code copy_skill_folder(const std::filesystem::path& source, const std::filesystem::path& target);
// The same into the open folder `target`.
std::error_code copy_skill_folder(const std::filesystem::path& source, const vq_infra::fs::Beneath& target);

// The names in the folder `rel` beneath `root`, "." and ".." left out, in
// the order the folder lists them.
std::expected<std::vector<std::string>, std::error_code> entry_names(const vq_infra::fs::Beneath& root,
                                                                     const std::filesystem::path& rel);

// The whole file `rel` beneath `root` (a link followed only inside it; a
// FIFO or a device refused, never waited on), or the error's text.
std::expected<std::string, std::string> read_file_bytes(const vq_infra::fs::Beneath& root,
                                                        const std::filesystem::path& rel);
// The same as UTF-8 text; the error's text when it is not UTF-8.
std::expected<std::string, std::string> read_text_file(const vq_infra::fs::Beneath& root,
                                                       const std::filesystem::path& rel);

// The same for a file named by its path, read beneath its own folder: a link
// there that leads out of that folder is not followed.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& file);
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& file);

}  // namespace vq_core::skills
