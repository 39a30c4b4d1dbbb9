/*
 * Implements the two message tools, which differ only in target field, service path and request
 * body. Each execute trims the target id, posts one message through direct_post with the sender's
 * extraData attached, and reports "sent" with a digest of the content rather than the content.
 * message_schema builds both parameter schemas, and failed turns any direct_post failure into a
 * logged error result.
 */
#include "tools/collaboration/messaging.h"

#include "infra/log/log.h"
#include "infra/text/utf8.h"

namespace vq_tools::collaboration {

namespace {

using vq_core::tools::ToolResult;
constexpr const char* kTarget = "vq_tools::collaboration";

// Assumes `params` is an object; both validate methods check that first, and && stops before this
// runs.
bool non_empty_text(const Json& params, const char* key) {
  const auto it = params.find(key);
  return it != params.end() && it->is_string() && !it->get<std::string>().empty();
}

// Both the target key and "content" are required.
Json message_schema(const char* target_key, const char* target_description) {
  Json props = Json::object();
  props[target_key] = {{"type", "string"}, {"description", target_description}};
  props["content"] = {{"type", "string"}, {"description", "The message content to send."}};
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", Json::array({target_key, "content"})}};
}

// The direct convention's failure as the tool's result, with its log line.
ToolResult failed(const char* tool, const DirectFailure& f) {
  // Request and parse failures are logged as errors and a failure reported by the service as a
  // warning; in all three cases the tool's error carries f.text.
  switch (f.kind) {
    case DirectFailure::Kind::Request: VQ_ERROR(kTarget, "{} request failed: {}", tool, f.detail); break;
    case DirectFailure::Kind::Parse: VQ_ERROR(kTarget, "{} failed to parse response: {}", tool, f.detail); break;
    case DirectFailure::Kind::Api: VQ_WARN(kTarget, "{} failed: {}", tool, f.detail); break;
  }
  return ToolResult::make_error("", f.text);
}

}  // namespace

Json sender_extra_data(const SenderIds& ids) {
  Json extra = Json::object();
  extra["trigger_project_id"] = ids.trigger_project_id;
  extra["trigger_user_id"] = ids.trigger_user_id;
  extra["from_project_id"] = ids.current_project_id;
  // from_user_id is always sent empty; the agent id fills from_agent_id and the current project
  // fills from_project_id.
  extra["from_user_id"] = "";
  extra["from_agent_id"] = ids.current_agent_id;
  return extra;
}

Json SendMessageToUserTool::parameters() const {
  return message_schema("to_user_id", "Target user ID. When the user provides '@[id|name]', extract the id part.");
}

bool SendMessageToUserTool::validate(const Json& params) const {
  return params.is_object() && non_empty_text(params, "to_user_id") && non_empty_text(params, "content");
}

boost::asio::awaitable<ToolOutcome> SendMessageToUserTool::execute(Json params, CancelFlag) const {
  // The id is trimmed of surrounding whitespace before it is sent and echoed back; the content is
  // sent untouched.
  const std::string to =
      std::string(vq_infra::text::trim_white_space(params.value("to_user_id", std::string())));
  const std::string content = params.value("content", std::string());
  Json body = Json::object();
  // Unlike the project tool, this body names the triggering user as userId, the current project as
  // triggerProjectId and the target user as contactId.
  body["userId"] = ids_.trigger_user_id;
  body["triggerProjectId"] = ids_.current_project_id;
  body["contactId"] = to;
  body["question"] = content;
  body["chatType"] = 0;
  body["callAgent"] = false;
  body["extraData"] = sender_extra_data(ids_);
  const std::string path = "/p1/contacts/send-msg";
  auto answer = co_await direct_post(service_, path, body);
  // On failure, failed's log line is the only one and no digest is returned.
  if (!answer) co_return failed("SendMessageToUserTool", answer.error());
  VQ_INFO(kTarget, "SendMessageToUserTool: sent to user {}", to);
  Json data = Json::object();
  data["status"] = "sent";
  data["to_user_id"] = to;
  data["message_digest"] = message_digest(content);
  co_return ToolResult::make_success("", std::move(data));
}

Json SendMessageToProjectTool::parameters() const {
  return message_schema("to_project_id",
                        "Target project ID. When the user provides '@[project:id|name]', extract the id part.");
}

bool SendMessageToProjectTool::validate(const Json& params) const {
  return params.is_object() && non_empty_text(params, "to_project_id") && non_empty_text(params, "content");
}

boost::asio::awaitable<ToolOutcome> SendMessageToProjectTool::execute(Json params, CancelFlag) const {
  const std::string to =
      std::string(vq_infra::text::trim_white_space(params.value("to_project_id", std::string())));
  const std::string content = params.value("content", std::string());
  Json body = Json::object();
  // Only the target project is named here; the sender is identified solely through extraData.
  body["projectId"] = to;
  body["question"] = content;
  body["chatType"] = 0;
  body["callAgent"] = false;
  body["extraData"] = sender_extra_data(ids_);
  const std::string path = "/v1/project/send-msg";
  auto answer = co_await direct_post(service_, path, body);
  if (!answer) co_return failed("SendMessageToProjectTool", answer.error());
  VQ_INFO(kTarget, "SendMessageToProjectTool: sent to project {} discussion", to);
  Json data = Json::object();
  data["status"] = "sent";
  data["to_project_id"] = to;
  data["message_digest"] = message_digest(content);
  co_return ToolResult::make_success("", std::move(data));
}

}  // namespace vq_tools::collaboration
