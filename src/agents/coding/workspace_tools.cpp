#include "agents/coding/workspace_tools.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace vq_agent_coding::tools {
namespace {

// Everything a set is made from, as one text: the inputs and then every
// variable of the environment, each ended by a NUL (which none can hold).
std::string key_of(const std::filesystem::path& workspace, const std::string& user_id,
                   const std::vector<std::string>& allowed_paths) {
  std::string key = workspace.string();
  key += '\0';
  key += user_id;
  key += '\0';
  for (const auto& path : allowed_paths) (key += path) += '\0';
  key += '\0';
  for (char** entry = environ; entry && *entry; ++entry) (key += *entry) += '\0';
  return key;
}

class WorkspaceToolCache {
 public:
  WorkspaceTools get_or_build(const std::string& key, const WorkspaceToolsBuilder& build) {
    // Built under the lock: the tools are made without waiting on anything,
    // and two requests arriving together then share one set.
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const Entry& entry) { return !alive(entry); });
    for (const auto& entry : entries_)
      if (entry.key == key)
        if (auto live = lock_all(entry)) return std::move(*live);
    WorkspaceTools made = build();
    Entry entry{key, {}};
    for (const auto& tool : made.tools) entry.tools.emplace_back(tool);
    entries_.push_back(std::move(entry));
    return made;
  }

 private:
  // The registries hold the tools, not the set: an entry is live while
  // every one of its tools still is.
  struct Entry {
    std::string key;
    std::vector<std::weak_ptr<const vq_core::tools::Tool>> tools;
  };

  static bool alive(const Entry& entry) {
    return std::ranges::none_of(entry.tools, [](const auto& tool) { return tool.expired(); });
  }

  static std::optional<WorkspaceTools> lock_all(const Entry& entry) {
    WorkspaceTools set;
    for (const auto& weak : entry.tools) {
      auto tool = weak.lock();
      if (!tool) return std::nullopt;
      set.tools.push_back(std::move(tool));
    }
    return set;
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
};

WorkspaceToolCache& cache() {
  static WorkspaceToolCache instance;
  return instance;
}

}  // namespace

WorkspaceTools shared_workspace_tools(const std::filesystem::path& workspace, const std::string& user_id,
                                      const std::vector<std::string>& allowed_paths,
                                      const WorkspaceToolsBuilder& build) {
  return cache().get_or_build(key_of(workspace, user_id, allowed_paths), build);
}

}  // namespace vq_agent_coding::tools
