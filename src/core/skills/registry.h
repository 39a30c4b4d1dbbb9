#pragma once
// The skills an agent can load, read from a project's skill folders: the
// project's global skills (`.velquin/.skills/global`) and its own skills
// (`.velquin/.skills`), the own ones replacing global ones of the same name.
//
// The registry has no lock of its own: its owner keeps it behind one lock and
// takes it for lookups and rebuilds alike. Every operation is blocking
// file-system work and never fails; problems are logged and the skill
// concerned is skipped.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/skills/definition.h"
#include "infra/fs/beneath.h"

namespace vq_core::skills {

struct SkillPaths {
  std::optional<std::filesystem::path> user_root;
  std::optional<std::filesystem::path> global_root;
};

class SkillRegistry {
 public:
  SkillRegistry() = default;
  explicit SkillRegistry(SkillPaths paths) : paths_(std::move(paths)) {}

  // The registry of one workspace: each root set when its folder exists.
  // Its folders and files are read beneath the workspace. Built empty; call
  // rebuild_roots() to fill it.
  static SkillRegistry for_workspace(const std::filesystem::path& workspace);

  // Empties the registry and reads the global root, then the user root.
  void rebuild_roots();
  // Adds the skills of one root under `label` ("global" or "user"); `quiet`
  // skips folders without SKILL.md without a log line. Everything is read
  // beneath the root: a SKILL.md or a folder that leads out of it is left out.
  void scan_dirs(const std::filesystem::path& root, std::string_view label, bool quiet);

  // The skill of exactly that name (case-sensitive).
  const SkillDefinition* get(std::string_view name) const;
  // Every skill name, ascending in byte order.
  std::vector<std::string> skill_names() const;

  const SkillPaths& paths() const { return paths_; }

 private:
  vq_infra::fs::FsResult<vq_infra::fs::Beneath> open_root(const std::filesystem::path& root) const;
  void scan_one(const vq_infra::fs::Beneath& skills, const std::filesystem::path& root, const std::string& folder,
                std::string_view label, bool quiet);

  SkillPaths paths_;
  std::optional<std::filesystem::path> workspace_;
  std::unordered_map<std::string, SkillDefinition> skills_;
};

}  // namespace vq_core::skills
