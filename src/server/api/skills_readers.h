#pragma once
// What the skills endpoints read from skill folders: the front matter of
// SKILL.md (read line by line, unlike the agent's registry, which reads it
// as YAML), a listing's description, the reserved global skill names, the
// installation record `.meta.json`, version texts; and the author stamp of
// a published copy. All blocking file-system work that never fails.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "infra/fs/beneath.h"
#include "infra/json/json.h"

namespace vq_server::api::skills {

struct SkillFrontMatter {
  std::string name;  // the folder's name when the front matter has none
  std::string description;
  std::string author;
  std::string author_id;
};

// The front matter between a first line "---" and the next line starting
// with "---", walked line by line: `name`, `description`, `author`,
// `author_id`, quotes stripped, a lone "|" or ">" folding the indented lines
// that follow into one. Unreadable or missing front matter gives the defaults.
SkillFrontMatter parse_skill_front_matter(const std::filesystem::path& skill_dir);

// The description of a SKILL.md: YAML first, then the first "description:"
// line; empty when there is none.
std::string front_matter_description(const std::filesystem::path& skill_md);
// The same for the file `skill_md` beneath `root`.
std::string front_matter_description(const vq_infra::fs::Beneath& root, const std::filesystem::path& skill_md);

// Names of the skill folders in `<skills_root>/global`; never listed as user
// skills and never disabled.
std::unordered_set<std::string> global_skill_names(const std::filesystem::path& skills_root);

// The JSON value of a `.meta.json`, any type; nothing when missing or invalid.
std::optional<vq_infra::json::Json> read_meta_json(const std::filesystem::path& meta_file);
// The same for the file `meta_file` beneath `root`.
std::optional<vq_infra::json::Json> read_meta_json(const vq_infra::fs::Beneath& root,
                                                   const std::filesystem::path& meta_file);

// (major, minor, patch) from the first three pieces that read as numbers.
std::array<std::uint32_t, 3> parse_version(std::string_view version);
bool is_newer_version(std::string_view candidate, std::string_view than);

// Replaces the lines of each key in the SKILL.md front matter of `skill_dir`
// by one line `key: "value"` at its end, the value written as a YAML
// double-quoted scalar. A SKILL.md without front matter stays as it is.
std::expected<void, std::string> stamp_front_matter(
    const std::filesystem::path& skill_dir, const std::vector<std::pair<std::string, std::string>>& pairs);
// The same in the open folder `skill_dir`.
std::expected<void, std::string> stamp_front_matter(
    const vq_infra::fs::Beneath& skill_dir, const std::vector<std::pair<std::string, std::string>>& pairs);

// `text` as a YAML double-quoted scalar: `\`, `"` and control characters
// escaped, so no value can end its line or its quotes.
std::string yaml_double_quoted(std::string_view text);

}  // namespace vq_server::api::skills
