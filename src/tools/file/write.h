#pragma once
// write_file: whole-file writes and exact-text edits, each recorded for
// checkpoints so a conversation can be rewound.
#include "core/tools/tool.h"
#include "infra/checkpoint/manager.h"
#include "tools/utils/paths.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq_tools::file {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;

class WriteFileTool : public vq_core::tools::Tool {
 public:
  static constexpr std::uint64_t kMaxBytes = 1073741824;  // 1 GiB

  // `session_id` is the agent request's; without it (or without a manager)
  // writes are not recorded.
  WriteFileTool(const std::filesystem::path& workspace, std::string user_id,
                const std::vector<std::string>& allowed_paths,
                std::shared_ptr<vq_infra::checkpoint::CheckpointManager> checkpoints,
                std::optional<std::string> session_id);

  std::string name() const override { return "write_file"; }
  std::string description() const override;
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  boost::asio::awaitable<ToolOutcome> write(const Json& params, const utils::AllowedPath& at,
                                            const std::string& relative, const std::string& display) const;
  boost::asio::awaitable<ToolOutcome> edit(const Json& params, const utils::AllowedPath& at,
                                           const std::string& relative, const std::string& display) const;
  // Called with the file's turn still held, so rows follow the order of
  // the writes.
  boost::asio::awaitable<void> record(const utils::AllowedPath& at, const std::string& relative,
                                      std::optional<std::string> old_content, std::string new_content) const;

  std::filesystem::path workspace_;
  std::string user_id_;
  std::vector<std::filesystem::path> allowed_paths_;
  std::shared_ptr<vq_infra::checkpoint::CheckpointManager> checkpoints_;
  std::optional<std::string> session_id_;
};

// Lines counted as read_file counts them.
std::uint64_t count_lines(std::string_view text);

}  // namespace vq_tools::file
