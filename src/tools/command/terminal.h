#pragma once
// run_terminal_cmd: one shell command line in the workspace, in the
// foreground under a time limit, or in the background.
#include "core/tools/tool.h"
#include "tools/command/shell.h"

#include <filesystem>
#include <string>

namespace vq_tools::command {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;

class RunTerminalCommandTool : public vq_core::tools::Tool {
 public:
  RunTerminalCommandTool(const std::filesystem::path& workspace, std::string user_id, std::string description,
                         std::string command_description);
  // The texts of the process-wide shell choice.
  static std::shared_ptr<RunTerminalCommandTool> for_detected_shell(const std::filesystem::path& workspace,
                                                                    std::string user_id);

  std::string name() const override { return "run_terminal_cmd"; }
  std::string description() const override { return description_; }
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

  // Output kept in memory per stream (head and tail past it).
  static constexpr std::size_t kMaxOutputBytes = 1024 * 1024;

 private:
  std::filesystem::path workspace_;
  std::string user_id_;
  std::string description_;
  std::string command_description_;
};

}  // namespace vq_tools::command
