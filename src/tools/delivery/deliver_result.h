#pragma once
// deliver_result: a tool the model sees but the planning agent answers itself
// (its summary and attachments end the task). A call that reaches the tool
// anyway is refused.
#include "core/tools/tool.h"

namespace vq_tools::delivery {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;

class DeliverResultTool : public vq_core::tools::Tool {
 public:
  std::string name() const override { return "deliver_result"; }
  std::string description() const override;
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;
};

}  // namespace vq_tools::delivery
