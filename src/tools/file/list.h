#pragma once
// list_dir: one folder of the workspace (or of an allowed folder), without
// recursion, at most 1000 entries.
#include "core/tools/tool.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vq_tools::file {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;

class ListDirTool : public vq_core::tools::Tool {
 public:
  static constexpr std::size_t kMaxItems = 1000;

  ListDirTool(const std::filesystem::path& workspace, const std::vector<std::string>& allowed_paths);

  std::string name() const override { return "list_dir"; }
  std::string description() const override { return "List the contents of a directory"; }
  Json parameters() const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  std::filesystem::path workspace_;
  std::vector<std::filesystem::path> allowed_paths_;
};

}  // namespace vq_tools::file
