/*
 * Presents deliver_result to the model: the schema requires a summary and allows a list of
 * attachment strings. `validate` accepts only a non-empty string summary. `execute` does no work
 * and always answers with an error result, so a deliver_result call has to be handled before it
 * reaches this tool.
 */
#include "tools/delivery/deliver_result.h"

namespace vq_tools::delivery {

std::string DeliverResultTool::description() const {
  return "Signal task completion and deliver structured results to the user. Include a summary of what was "
         "accomplished and any relevant file attachments.";
}

Json DeliverResultTool::parameters() const {
  Json props = Json::object();
  props["summary"] = {{"type", "string"},
                      {"description", "Summary of the completed task and what was accomplished."}};
  props["attachments"] = {{"type", "array"},
                          {"items", {{"type", "string"}}},
                          {"description", "List of file paths or URLs relevant to the result."},
                          {"default", Json::array()}};
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", Json::array({"summary"})}};
}

bool DeliverResultTool::validate(const Json& params) const {
  if (!params.is_object()) return false;
  auto it = params.find("summary");
  // `attachments` is not checked here; an empty summary string fails.
  return it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The refusal comes back as an error ToolResult, not as an unexpected ToolError.
boost::asio::awaitable<ToolOutcome> DeliverResultTool::execute(Json, CancelFlag) const {
  co_return vq_core::tools::ToolResult::make_error("",
                                                   "deliver_result is a virtual tool and should not be executed directly");
}

}  // namespace vq_tools::delivery
