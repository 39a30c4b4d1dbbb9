#pragma once
// agent_delegator: hands a task to another project's agent through the
// collaboration service and, unless told not to wait, polls for its answer
// until the agent finished or the time limit passed.
#include "core/tools/tool.h"
#include "tools/collaboration/messaging.h"

#include <string>

namespace vq_tools::collaboration {

class AgentDelegatorTool : public MessageTool {
 public:
  using MessageTool::MessageTool;
  std::string name() const override { return "agent_delegator"; }
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;
};

// The reply in a finished poll's data: the display text inside a JSON
// "content", else the content itself.
std::string delegation_reply(const Json& data);
// The poll answer's "running", read loosely (absent: still running).
bool delegation_running(const Json& data);

}  // namespace vq_tools::collaboration
