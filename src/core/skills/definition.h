#pragma once
// One discovered skill: a folder with a SKILL.md whose YAML front matter
// gives at least a text `name` and `description`.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "infra/json/json.h"

namespace vq_core::skills {

struct SkillDefinition {
  std::string name;         // the front-matter name as written
  std::string description;  // the front-matter description as written
  std::filesystem::path path;  // the root joined with the folder name
  std::string main_file = "SKILL.md";
  std::vector<std::string> supplementary_files;  // other "*.md" files of the folder, ascending
  std::vector<std::string> scripts;              // script files of `scripts/`, ascending
  // "source" (the root's label) first, then every front-matter key in file
  // order; a front-matter `source` replaces the label.
  vq_infra::json::Json metadata = vq_infra::json::Json::object();

  // {"name", "description", "path", "main_file", "supplementary_files", "scripts", "metadata"}
  vq_infra::json::Json to_json() const;
};

}  // namespace vq_core::skills
