/*
 * Builds the truncation error of a streamed tool call and the full error text with its cause
 * chain.
 */
#include "core/planners/decision.h"

#include "infra/text/debug_form.h"

namespace vq_core::planners {

PlanError PlanError::truncation(std::string tool_name, std::string reason) {
  PlanError error;
  error.kind = Kind::ToolCallTruncation;
  // The message is built before the moves, which empty tool_name and reason.
  error.message = "streaming tool_call '" + tool_name + "' arguments truncated: " + reason;
  error.tool_name = std::move(tool_name);
  error.reason = std::move(reason);
  return error;
}

std::string PlanError::with_causes() const { return vq_infra::text::cause_chain(message, causes); }

}  // namespace vq_core::planners
