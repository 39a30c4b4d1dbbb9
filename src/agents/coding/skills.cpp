/*
 * Finds the project's skills. discover_skills lists a folder's entries through the root's
 * descriptor and sorts them. It then hands each sub-folder that holds a SKILL.md to read_skill.
 * read_skill cuts the YAML front matter between the first two "---" markers and requires a name
 * and a non-empty description. It keeps the skill only when passes_gating accepts its metadata,
 * which is converted with to_json, or parsed as JSON text when it is a scalar. Rejected or broken
 * skills are logged at debug level or dropped silently.
 */
#include "agents/coding/skills.h"

#include "core/utils/utf8.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "infra/process/which.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

namespace vq_agent_coding::prompter {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
constexpr const char* kTarget = "vq_agent_coding::prompter";

// A YAML node as the equivalent JSON value (scalars that read as booleans or
// numbers become those; everything else text).
Json to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : node) out[kv.first.as<std::string>()] = to_json(kv.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(to_json(item));
      return out;
    }
    case YAML::NodeType::Scalar: {
      if (node.Tag() == "!") return node.Scalar();  // quoted: always text
      // Booleans are tried before integers and integers before doubles. So an unquoted "true"
      // becomes true, "42" becomes the integer 42 and "4.5" becomes the double 4.5.
      bool b;
      if (YAML::convert<bool>::decode(node, b)) return b;
      long long i;
      if (YAML::convert<long long>::decode(node, i)) return i;
      double d;
      if (YAML::convert<double>::decode(node, d)) return d;
      return node.Scalar();
    }
    default:
      return nullptr;
  }
}

// A missing key, a value that is not an array, and non-string items all contribute nothing. An
// absent requirement list therefore imposes no check.
std::vector<std::string> strings_of(const Json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

bool found_on_path(const std::string& program) { return vq_infra::process::which(program).has_value(); }

bool passes_gating(const YAML::Node& front) {
  YAML::Node metadata_node = front["metadata"];
  // Missing metadata lets the skill through. So does metadata that is neither parseable JSON text
  // nor an object, and an absent namespace block. Only requirements that are actually stated can
  // filter a skill.
  if (!metadata_node) return true;
  Json metadata;
  if (metadata_node.IsScalar()) {
    auto parsed = vq_infra::json::parse(metadata_node.Scalar());
    if (!parsed) return true;
    metadata = std::move(*parsed);
  } else {
    metadata = to_json(metadata_node);
  }
  if (!metadata.is_object()) return true;
  const Json* block = nullptr;
  // The first of these keys present, in this order, supplies the block. Later keys are ignored
  // even when the first one's value is not an object.
  for (const char* ns : {"nanobot", "openclaw", "clawdbot"}) {
    if (auto it = metadata.find(ns); it != metadata.end()) {
      block = &*it;
      break;
    }
  }
  if (!block || !block->is_object()) return true;
  if (auto always = block->find("always"); always != block->end() && always->is_boolean() && always->get<bool>())
    return true;
  auto requires_it = block->find("requires");
  if (requires_it == block->end() || !requires_it->is_object()) return true;
  const Json& req = *requires_it;
  // Every listed variable must be set to a non-empty value, and every listed program must be found
  // on PATH.
  for (const auto& var : strings_of(req, "env")) {
    const char* value = vq_infra::process::env_setting(var.c_str());
    if (!value || !*value) {
      VQ_DEBUG(kTarget, "Skill filtered: requires.env '{}' not set", var);
      return false;
    }
  }
  for (const auto& bin : strings_of(req, "bins")) {
    if (!found_on_path(bin)) {
      VQ_DEBUG(kTarget, "Skill filtered: requires.bins '{}' not in PATH", bin);
      return false;
    }
  }
  // anyBins needs at least one of its programs on PATH. An empty or missing list imposes nothing.
  if (auto any = req.find("anyBins"); any != req.end() && any->is_array() && !any->empty()) {
    auto names = strings_of(req, "anyBins");
    if (std::none_of(names.begin(), names.end(), found_on_path)) {
      VQ_DEBUG(kTarget, "Skill filtered: requires.anyBins none found in PATH");
      return false;
    }
  }
  return true;
}

void read_skill(const vq_infra::fs::Beneath& root, const fs::path& rel, SkillCollection& collection) {
  const fs::path dir = root.real_root() / rel;
  auto bytes = root.read_file(rel / "SKILL.md");
  if (!bytes) {
    VQ_DEBUG(kTarget, "Skill {}: could not read SKILL.md: {}", dir.string(), bytes.error().message());
    return;
  }
  const std::string text = std::move(*bytes);
  // Text that is not valid UTF-8 is dropped without a log line.
  if (!vq_core::utils::is_valid_utf8(text)) return;
  if (!text.starts_with("---")) {
    VQ_DEBUG(kTarget, "Skill {}: missing YAML frontmatter", dir.string());
    return;
  }
  // first is 0 here, so the YAML is the text between index 3 and the next "---". For example,
  // "---\nname: lint\ndescription: x\n---\nbody" yields "\nname: lint\ndescription: x\n".
  auto first = text.find("---");
  auto second = text.find("---", first + 3);
  if (second == std::string::npos) {
    VQ_DEBUG(kTarget, "Skill {}: invalid frontmatter format", dir.string());
    return;
  }
  YAML::Node front;
  try {
    front = YAML::Load(text.substr(first + 3, second - first - 3));
  } catch (const YAML::Exception&) {
    return;
  }
  if (!front.IsMap()) return;
  auto name_node = front["name"];
  if (!name_node || !name_node.IsScalar()) return;
  std::string name = name_node.Scalar();
  auto description_node = front["description"];
  // A description made only of whitespace trims to empty and rejects the skill.
  std::string description = description_node && description_node.IsScalar() ? vq_core::utils::trim_whitespace(description_node.Scalar()) : "";
  if (description.empty()) {
    VQ_DEBUG(kTarget, "Skill {}: missing description", dir.string());
    return;
  }
  bool auto_load = false;
  // Only a scalar that decodes as a YAML boolean sets auto_load; anything else leaves it false.
  if (auto node = front["auto-load"]; node && node.IsScalar()) {
    bool value;
    if (YAML::convert<bool>::decode(node, value)) auto_load = value;
  }
  bool passes = false;
  // A YAML error while gating lets the skill through rather than dropping it. One example is a
  // non-scalar map key inside metadata.
  try {
    passes = passes_gating(front);
  } catch (const YAML::Exception&) {
    passes = true;
  }
  if (!passes) {
    VQ_DEBUG(kTarget, "Skill {} filtered by gating", name);
    return;
  }
  VQ_DEBUG(kTarget, "Discovered skill: {}", name);
  // Keyed by the front matter's name, not the folder's, so a later skill of the same name replaces
  // an earlier one.
  collection[name] = DiscoveredSkill{name, std::move(description), auto_load};
}

}  // namespace

void discover_skills(const vq_infra::fs::Beneath& root, const fs::path& folder, SkillCollection& collection) {
  // The names are listed through the root's descriptor; what they lead to is
  // then reached beneath the root.
  std::vector<std::string> names;
  // A folder that cannot be opened leaves the list empty, so nothing is added. fdopendir takes
  // over the released descriptor, and closedir closes it.
  if (auto dir_fd = root.open(folder, O_RDONLY | O_DIRECTORY)) {
    if (DIR* dir = ::fdopendir(dir_fd->release())) {
      while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
      }
      ::closedir(dir);
    }
  }
  // Sorting fixes which folder wins a name clash. If folders "a" and "b" both declare skill
  // "lint", b is read last and its entry stays.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name == "global") continue;  // the global skills are scanned on their own
    const fs::path rel = folder / name;
    auto st = root.stat(rel);
    // Only directories that hold a SKILL.md are read; plain files and folders without one are
    // passed over.
    if (!st || !S_ISDIR(st->st_mode) || !root.stat(rel / "SKILL.md")) continue;
    read_skill(root, rel, collection);
  }
}

}  // namespace vq_agent_coding::prompter
