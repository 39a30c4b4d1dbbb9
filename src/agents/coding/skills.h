#pragma once
// The project's skills as the coding prompt lists them: each sub-folder's
// SKILL.md front matter, kept when its requirements are met on this machine.
#include <filesystem>
#include <map>
#include <string>

#include "infra/fs/beneath.h"

namespace vq_agent_coding::prompter {

struct DiscoveredSkill {
  std::string name;
  std::string description;  // trimmed, never empty
  bool auto_load = false;
};

// Skill name -> skill, in byte order of the names.
using SkillCollection = std::map<std::string, DiscoveredSkill>;

// Scans the sub-folders of the folder `folder` beneath `root` (except one
// named "global") and adds every skill that passes its gating to
// `collection`, replacing a skill of the same name. Every SKILL.md is read
// beneath `root`: one whose link leads out of it is skipped. Never fails: a
// bad skill is skipped.
void discover_skills(const vq_infra::fs::Beneath& root, const std::filesystem::path& folder,
                     SkillCollection& collection);

}  // namespace vq_agent_coding::prompter
