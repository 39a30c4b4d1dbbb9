#pragma once
// skill_manager: loads a local skill's text, metadata or one of its files
// from the project's skill registry, and searches and downloads market skills
// through the skill service.
#include "core/skills/registry.h"
#include "core/tools/tool.h"
#include "infra/async/notifier.h"

#include <filesystem>
#include <memory>
#include <string>

namespace vq_tools::skills {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;

// The registry of one tool set behind the lock that every load and refresh
// takes; `skills_root` is the project's skill folder, whether or not it exists.
struct SharedSkillRegistry {
  vq_infra::async::AsyncMutex mutex;
  vq_core::skills::SkillRegistry registry;  // guarded by mutex
  std::filesystem::path skills_root;
};

struct SkillManagerSettings {
  std::string user_id;
  std::string project_path;
  std::string service_base;  // used as given
  std::string mode;          // "offline" or "online"
};

class SkillManagerTool : public vq_core::tools::Tool {
 public:
  SkillManagerTool(SkillManagerSettings settings, std::shared_ptr<SharedSkillRegistry> registry)
      : settings_(std::move(settings)), registry_(std::move(registry)) {}

  std::string name() const override { return "skill_manager"; }
  std::string description() const override;
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  boost::asio::awaitable<ToolOutcome> load(const Json& params) const;
  boost::asio::awaitable<ToolOutcome> load_content(const std::string& skill, const std::optional<std::string>& file,
                                                   bool info_only) const;
  boost::asio::awaitable<ToolOutcome> search(const Json& params) const;
  boost::asio::awaitable<ToolOutcome> download(const Json& params) const;

  SkillManagerSettings settings_;
  std::shared_ptr<SharedSkillRegistry> registry_;
};

// A skill's main file as the model gets it: the runtime block (the skill's
// folder, and for the guide skill also the skills root) right after the
// front matter, or first when there is none.
std::string loaded_skill_text(const std::string& content, const std::string& skill_name,
                              const std::filesystem::path& skill_path, const std::filesystem::path& skills_root);

// Whether a market skill's name (its "skill_name", else "display_name") or
// description contains the already lower-cased `query`, in any case.
bool skill_matches_query(const Json& skill, const std::string& lowered_query);

// The tool's settings from the configuration and environment.
SkillManagerSettings skill_manager_settings(std::string user_id, std::string project_path);

}  // namespace vq_tools::skills
