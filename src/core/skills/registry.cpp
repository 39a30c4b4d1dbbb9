/*
 * Builds the set of skills from a workspace's skill folders. rebuild_roots clears the map and
 * calls scan_dirs for the global root, then for the user root. scan_dirs opens each root through
 * open_root, lists it in sorted order and hands every folder to scan_one. scan_one reads SKILL.md,
 * parses its front matter into ordered pairs and stores a SkillDefinition keyed by name, so a
 * later skill with the same name replaces an earlier one.
 */
#include "core/skills/registry.h"

#include <algorithm>
#include <cerrno>
#include <expected>

#include <sys/stat.h>

#include "core/config/yaml.h"
#include "core/skills/folders.h"
#include "core/llm/config/yaml_record.h"
#include "infra/log/log.h"
#include "infra/text/utf8.h"

namespace vq_core::skills {

namespace fs = std::filesystem;
using vq_infra::json::Json;

namespace {

constexpr const char* kTarget = "vq_core::skills::registry";
constexpr std::string_view kScriptEndings[] = {".py", ".sh", ".js", ".ts", ".bash"};

using vq_infra::fs::Beneath;
using vq_infra::fs::FsResult;

// Names of the plain files (neither folders nor links) directly in `dir`
// beneath `root` that `keep` accepts, ascending; names that are not UTF-8 are
// left out.
template <class Keep>
std::vector<std::string> file_names(const Beneath& root, const fs::path& dir, Keep keep) {
  std::vector<std::string> names;
  auto listed = entry_names(root, dir);
  if (!listed) return names;
  std::ranges::sort(*listed);
  for (std::string& name : *listed) {
    const auto st = root.lstat(dir / name);
    // lstat does not follow links, so a link in the folder is never listed, even when it points at
    // a file.
    if (!st || S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) continue;
    if (vq_infra::text::is_valid_utf8(name) && keep(name)) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> supplementary_files(const Beneath& root, const fs::path& dir) {
  return file_names(root, dir, [](const std::string& name) { return name.ends_with(".md") && name != "SKILL.md"; });
}

std::vector<std::string> scripts(const Beneath& root, const fs::path& dir) {
  const auto st = root.stat(dir / "scripts");
  if (!st || !S_ISDIR(st->st_mode)) return {};
  return file_names(root, dir / "scripts", [](const std::string& name) {
    return std::ranges::any_of(kScriptEndings, [&](std::string_view end) { return name.ends_with(end); });
  });
}

// The text between the first and the second "---" (both anywhere in the
// text), or nothing when there are fewer than two.
std::optional<std::string_view> between_first_dashes(std::string_view text) {
  const auto first = text.find("---");
  if (first == std::string_view::npos) return std::nullopt;
  // Searching from first + 3 keeps the opening dashes from matching again. For "---\nname:
  // a\n---\nbody", first is 0, second is 12 and the result is "\nname: a\n".
  const auto second = text.find("---", first + 3);
  if (second == std::string_view::npos) return std::nullopt;
  return text.substr(first + 3, second - first - 3);
}

// The front matter as ordered key and JSON value pairs.
std::expected<std::vector<std::pair<std::string, Json>>, std::string> front_matter_pairs(std::string_view yaml) {
  auto parsed = vq_core::config::parse_yaml(yaml);
  if (!parsed) return std::unexpected(parsed.error());
  const auto* mapping = parsed->untagged().as_mapping();
  if (mapping == nullptr) return std::unexpected(std::string("front matter is not a mapping"));
  std::vector<std::pair<std::string, Json>> pairs;
  try {
    for (const auto& [key, value] : *mapping) {
      const std::string* text = key.untagged().as_text();
      if (text == nullptr) return std::unexpected(std::string("front matter keys must be strings"));
      pairs.emplace_back(*text, vq_core::llm::config::json_of(value));
    }
  } catch (const vq_core::llm::config::RecordFault& fault) {
    return std::unexpected(fault.message);
  }
  return pairs;
}

const std::string* text_member(const std::vector<std::pair<std::string, Json>>& pairs, std::string_view key) {
  // Only the first pair with that key is looked at. A non-text value such as `name: 5` gives null
  // even if a later pair holds text.
  for (const auto& [k, v] : pairs)
    if (k == key) return v.is_string() ? v.get_ptr<const std::string*>() : nullptr;
  return nullptr;
}

}  // namespace

SkillRegistry SkillRegistry::for_workspace(const fs::path& workspace) {
  SkillPaths paths;
  std::error_code ec;
  const fs::path user = workspace / ".velquin" / ".skills";
  // exists reports false on an error, so a folder that cannot be checked leaves its root unset,
  // just as a missing folder does.
  if (fs::exists(user, ec)) paths.user_root = user;
  // The global root lies inside the user root, so the user scan also meets the `global` folder. It
  // is skipped there unless it holds a SKILL.md.
  if (fs::exists(user / "global", ec)) paths.global_root = user / "global";
  SkillRegistry registry(std::move(paths));
  registry.workspace_ = workspace;
  return registry;
}

void SkillRegistry::rebuild_roots() {
  skills_.clear();
  // Scanning global before user lets a user skill replace a global skill of the same name in
  // skills_.
  if (paths_.global_root) scan_dirs(*paths_.global_root, "global", true);
  if (paths_.user_root) scan_dirs(*paths_.user_root, "user", false);
}

FsResult<Beneath> SkillRegistry::open_root(const fs::path& root) const {
  // A workspace's skill folders are reached beneath the workspace, and are no
  // links themselves: a repository cannot make a folder elsewhere its skills.
  if (workspace_) {
    // For workspace /w and root /w/.velquin/.skills, rel is .velquin/.skills and the folder is
    // opened beneath /w. A root outside the workspace gives a rel such as ../x and is opened
    // directly.
    const fs::path rel = root.lexically_relative(*workspace_);
    if (!rel.empty() && *rel.begin() != "..") {
      auto workspace = Beneath::open_root(*workspace_);
      if (!workspace) return std::unexpected(workspace.error());
      return workspace->open_folder(rel);
    }
  }
  return Beneath::open_root(root);
}

void SkillRegistry::scan_dirs(const fs::path& root, std::string_view label, bool quiet) {
  auto skills = open_root(root);
  if (!skills) {
    if (skills.error() == std::errc::no_such_file_or_directory)
      VQ_DEBUG(kTarget, "Skills directory not found: {}", root.string());
    else
      VQ_DEBUG(kTarget, "Cannot read skills directory: {}", root.string());
    return;
  }
  auto names = entry_names(*skills, fs::path());
  if (!names) {
    VQ_DEBUG(kTarget, "Cannot read skills directory: {}", root.string());
    return;
  }
  // The sorted order decides which folder wins when two folders declare the same skill name: the
  // one later in byte order replaces the earlier one.
  std::ranges::sort(*names);
  for (const std::string& folder : *names) {
    if (const auto st = skills->stat(folder); !st || !S_ISDIR(st->st_mode)) continue;
    scan_one(*skills, root, folder, label, quiet);
  }
}

// Reads one skill folder beneath the skills folder: a SKILL.md that leads out
// of it (a link to a file elsewhere on this machine) is left out.
void SkillRegistry::scan_one(const Beneath& skills, const fs::path& root, const std::string& folder,
                             std::string_view label, bool quiet) {
  // The lossy form appears only in log lines; the stored path keeps the folder name's original
  // bytes.
  const std::string n = vq_infra::text::utf8_lossy(folder);
  const fs::path main_file = fs::path(folder) / "SKILL.md";
  if (auto st = skills.stat(main_file); !st) {
    // cross_device_link is the error the beneath view gives when SKILL.md leads out of the skills
    // folder. Any other failure counts as having no SKILL.md.
    if (st.error() == std::errc::cross_device_link) {
      VQ_WARN(kTarget, "Skill {}: SKILL.md leads out of the skills folder, left out", n);
    } else if (!quiet) {
      VQ_DEBUG(kTarget, "Skipping {}: no SKILL.md found", n);
    }
    return;
  }
  auto text = read_text_file(skills, main_file);
  if (!text) {
    VQ_WARN(kTarget, "Skill {}: read error - {}", n, text.error());
    return;
  }
  // With this check passed, the first "---" found below always sits at the start of the text.
  if (!text->starts_with("---")) {
    VQ_WARN(kTarget, "Skill {}: missing YAML frontmatter", n);
    return;
  }
  const auto yaml = between_first_dashes(*text);
  if (!yaml) {
    VQ_WARN(kTarget, "Skill {}: invalid frontmatter format", n);
    return;
  }
  auto pairs = front_matter_pairs(*yaml);
  if (!pairs) {
    VQ_WARN(kTarget, "Skill {}: YAML parse error - {}", n, pairs.error());
    return;
  }
  const std::string* name = text_member(*pairs, "name");
  const std::string* description = text_member(*pairs, "description");
  if (name == nullptr || description == nullptr) return;

  SkillDefinition def;
  // name and description point into pairs, so they must be copied before the loop below moves the
  // values out.
  def.name = *name;
  def.description = *description;
  def.path = root / folder;
  def.supplementary_files = supplementary_files(skills, folder);
  def.scripts = scripts(skills, folder);
  def.metadata["source"] = std::string(label);
  for (auto& [key, value] : *pairs) def.metadata[key] = std::move(value);

  if (label == "user" && skills_.contains(def.name)) VQ_INFO(kTarget, "User skill overrides: {}", def.name);
  // The key is copied out first so that it stays valid while def is moved into the map.
  const std::string key = def.name;
  skills_.insert_or_assign(key, std::move(def));
  VQ_INFO(kTarget, "Discovered {} skill: {}", label, n);
}

const SkillDefinition* SkillRegistry::get(std::string_view name) const {
  const auto it = skills_.find(std::string(name));
  return it == skills_.end() ? nullptr : &it->second;
}

std::vector<std::string> SkillRegistry::skill_names() const {
  std::vector<std::string> names;
  names.reserve(skills_.size());
  for (const auto& [name, def] : skills_) names.push_back(name);
  // The unordered map has no fixed order, so the names are sorted here.
  std::ranges::sort(names);
  return names;
}

}  // namespace vq_core::skills
