#pragma once
// search_discussion_history: the recent messages of a project's chat as the
// collaboration service keeps them, optionally before a relative time.
#include "core/tools/tool.h"
#include "tools/collaboration/access.h"

#include <chrono>
#include <string>

namespace vq_tools::collaboration {

using vq_core::tools::CancelFlag;
using vq_core::tools::ToolOutcome;

class SearchDiscussionHistoryTool : public vq_core::tools::Tool {
 public:
  SearchDiscussionHistoryTool(CollaborationService service, std::string workspace, std::string trigger_user_id)
      : service_(std::move(service)), workspace_(std::move(workspace)), trigger_user_id_(std::move(trigger_user_id)) {}
  std::string name() const override { return "search_discussion_history"; }
  std::string description() const override;
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  CollaborationService service_;
  std::string workspace_;
  std::string trigger_user_id_;
};

// Milliseconds since 1970 for "30m", "+2h", "3d" before `now_ms`; `now_ms`
// itself (with a warning) for anything else.
std::uint64_t history_before_ms(const std::string& before, std::uint64_t now_ms);
// "2025-03-01T08:00:05.123Z" -> "2025-03-01 08:00:05"; text without "T" as it is.
std::string history_time(const std::string& created_at);

}  // namespace vq_tools::collaboration
