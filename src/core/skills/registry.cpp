#include "core/skills/registry.h"

#include <algorithm>
#include <cerrno>
#include <expected>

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

std::string lossy_name(const fs::path& path) { return vq_infra::text::utf8_lossy(path.filename().native()); }

// A regular file here is neither a folder nor a link.
bool is_plain_file(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  return !ec && !fs::is_directory(status) && !fs::is_symlink(status);
}

// Names of the plain files directly in `dir` that `keep` accepts, ascending;
// names that are not UTF-8 are left out.
template <class Keep>
std::vector<std::string> file_names(const fs::path& dir, Keep keep) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!is_plain_file(*it) || !vq_infra::text::is_valid_utf8(name) || !keep(name)) continue;
    names.push_back(name);
  }
  std::ranges::sort(names);
  return names;
}

std::vector<std::string> supplementary_files(const fs::path& dir) {
  return file_names(dir, [](const std::string& name) { return name.ends_with(".md") && name != "SKILL.md"; });
}

std::vector<std::string> scripts(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir / "scripts", ec)) return {};
  return file_names(dir / "scripts", [](const std::string& name) {
    return std::ranges::any_of(kScriptEndings, [&](std::string_view end) { return name.ends_with(end); });
  });
}

// The text between the first and the second "---" (both anywhere in the
// text), or nothing when there are fewer than two.
std::optional<std::string_view> between_first_dashes(std::string_view text) {
  const auto first = text.find("---");
  if (first == std::string_view::npos) return std::nullopt;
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
  for (const auto& [k, v] : pairs)
    if (k == key) return v.is_string() ? v.get_ptr<const std::string*>() : nullptr;
  return nullptr;
}

}  // namespace

SkillRegistry SkillRegistry::for_workspace(const fs::path& workspace) {
  SkillPaths paths;
  std::error_code ec;
  const fs::path user = workspace / ".velquin" / ".skills";
  if (fs::exists(user, ec)) paths.user_root = user;
  if (fs::exists(user / "global", ec)) paths.global_root = user / "global";
  return SkillRegistry(std::move(paths));
}

void SkillRegistry::rebuild_roots() {
  skills_.clear();
  if (paths_.global_root) scan_dirs(*paths_.global_root, "global", true);
  if (paths_.user_root) scan_dirs(*paths_.user_root, "user", false);
}

void SkillRegistry::scan_dirs(const fs::path& root, std::string_view label, bool quiet) {
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    VQ_DEBUG(kTarget, "Skills directory not found: {}", root.string());
    return;
  }
  fs::directory_iterator it(root, ec);
  if (ec) {
    VQ_DEBUG(kTarget, "Cannot read skills directory: {}", root.string());
    return;
  }
  std::vector<fs::path> folders;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (fs::is_directory(it->path(), entry_ec)) folders.push_back(it->path());
  }
  std::ranges::sort(folders);

  for (const fs::path& folder : folders) {
    const std::string n = lossy_name(folder);
    std::error_code exists_ec;
    if (!fs::exists(folder / "SKILL.md", exists_ec)) {
      if (!quiet) VQ_DEBUG(kTarget, "Skipping {}: no SKILL.md found", n);
      continue;
    }
    auto text = read_text_file(folder / "SKILL.md");
    if (!text) {
      VQ_WARN(kTarget, "Skill {}: read error - {}", n, text.error());
      continue;
    }
    if (!text->starts_with("---")) {
      VQ_WARN(kTarget, "Skill {}: missing YAML frontmatter", n);
      continue;
    }
    const auto yaml = between_first_dashes(*text);
    if (!yaml) {
      VQ_WARN(kTarget, "Skill {}: invalid frontmatter format", n);
      continue;
    }
    auto pairs = front_matter_pairs(*yaml);
    if (!pairs) {
      VQ_WARN(kTarget, "Skill {}: YAML parse error - {}", n, pairs.error());
      continue;
    }
    const std::string* name = text_member(*pairs, "name");
    const std::string* description = text_member(*pairs, "description");
    if (name == nullptr || description == nullptr) continue;

    SkillDefinition def;
    def.name = *name;
    def.description = *description;
    def.path = folder;
    def.supplementary_files = supplementary_files(folder);
    def.scripts = scripts(folder);
    def.metadata["source"] = std::string(label);
    for (auto& [key, value] : *pairs) def.metadata[key] = std::move(value);

    if (label == "user" && skills_.contains(def.name)) VQ_INFO(kTarget, "User skill overrides: {}", def.name);
    const std::string key = def.name;
    skills_.insert_or_assign(key, std::move(def));
    VQ_INFO(kTarget, "Discovered {} skill: {}", label, n);
  }
}

const SkillDefinition* SkillRegistry::get(std::string_view name) const {
  const auto it = skills_.find(std::string(name));
  return it == skills_.end() ? nullptr : &it->second;
}

std::vector<std::string> SkillRegistry::skill_names() const {
  std::vector<std::string> names;
  names.reserve(skills_.size());
  for (const auto& [name, def] : skills_) names.push_back(name);
  std::ranges::sort(names);
  return names;
}

}  // namespace vq_core::skills
