#pragma once
// send_message_to_user and send_message_to_project: one fire-and-forget
// message through the collaboration service, to a user's private chat or to
// a project's discussion thread.
#include "core/tools/tool.h"
#include "tools/collaboration/access.h"

#include <string>

namespace vq_tools::collaboration {

using vq_core::tools::CancelFlag;
using vq_core::tools::ToolOutcome;

// Who is sending, as the service's "extraData" names it.
struct SenderIds {
  std::string current_project_id;
  std::string current_agent_id;
  std::string trigger_project_id;
  std::string trigger_user_id;
};

// What both message tools hold: the service, the sender and the model-facing
// description built for this request.
class MessageTool : public vq_core::tools::Tool {
 public:
  MessageTool(CollaborationService service, SenderIds ids, std::string description)
      : service_(std::move(service)), ids_(std::move(ids)), description_(std::move(description)) {}
  std::string description() const override { return description_; }

 protected:
  CollaborationService service_;
  SenderIds ids_;
  std::string description_;
};

class SendMessageToUserTool : public MessageTool {
 public:
  using MessageTool::MessageTool;
  std::string name() const override { return "send_message_to_user"; }
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;
};

class SendMessageToProjectTool : public MessageTool {
 public:
  using MessageTool::MessageTool;
  std::string name() const override { return "send_message_to_project"; }
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;
};

// The "extraData" object every message carries.
Json sender_extra_data(const SenderIds& ids);

}  // namespace vq_tools::collaboration
