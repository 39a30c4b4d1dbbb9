#pragma once
// The coding tools made from nothing but the workspace, the user, the paths
// they may read beyond it and the server's environment. Every request on the
// same ones gets the same tool objects: a held agent session would otherwise
// keep a copy of each tool, with its own copies of the workspace path, for as
// long as it stays open. The tools are immutable and safe to share (see
// vq_core::tools::Tool); a set is kept while some request's registry holds
// its tools.
#include "core/tools/tool.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vq_agent_coding::tools {

// The tools in the order the model sees them: read_file, then everything
// from list_dir to analyze_video (write_file, made per request, goes between).
struct WorkspaceTools {
  std::vector<std::shared_ptr<const vq_core::tools::Tool>> tools;
};

using WorkspaceToolsBuilder = std::function<WorkspaceTools()>;

// The live set for these inputs, or the one `build` makes (and the later
// requests then share). The environment is part of what must match, so a
// changed setting is seen by the next request as it was before.
WorkspaceTools shared_workspace_tools(const std::filesystem::path& workspace,
                                      const std::string& user_id, const std::vector<std::string>& allowed_paths,
                                      const WorkspaceToolsBuilder& build);

}  // namespace vq_agent_coding::tools
