// Message dispatch: what the planning agent does with each kind of message.
#include <utility>

#include "core/agent_system/planning_agent_entity.h"
#include "infra/log/log.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;

// Returns a pointer to the value stored under key. A missing key and a parent that is not an
// object both give null, so callers test presence and parent type with one check.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Returns a copy only when the member is itself an object. For example, "context_info": "x" and a
// missing key both give nullopt, so a malformed context is dropped instead of passed on.
std::optional<Json> object_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

// Only a JSON boolean true counts. The number 1, the string "true" and an absent context all give
// false.
bool flag(const std::optional<Json>& context, const char* key) {
  if (!context) return false;
  const Json* value = member(*context, key);
  return value && value->is_boolean() && value->get<bool>();
}

// Reads data[outer][inner] as a string. A missing level or a leaf that is not a string yields the
// fallback; for example {"content":{"text":5}} with fallback "" gives "".
std::string text_at(const Json& data, const char* outer, const char* inner, std::string fallback) {
  const Json* first = member(data, outer);
  const Json* second = first ? member(*first, inner) : nullptr;
  return second && second->is_string() ? second->get<std::string>() : std::move(fallback);
}

// Indented two spaces per level, keys in their stored order.
std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

// Turns the result of a conversation-store write into a Status, keeping only the error's message
// text.
Status conversation_status(const std::expected<void, conversation::ConversationError>& written) {
  if (!written) return std::unexpected(written.error().message);
  return {};
}

// Each kind of message is handled in a coroutine of its own: one coroutine
// for all of them would keep room for every kind's locals in its frame, and
// a request's frame stays allocated for as long as the model answers.

asio::awaitable<Status> on_user_request(const PlanningAgent& agent, const Json& data) {
  // Only an object context is kept. A request without a usable context_info clears the stored
  // context at the next step.
  auto context = object_member(data, "context_info");
  const bool is_fallback = flag(context, "is_model_fallback");
  const bool is_feedback = flag(context, "is_parse_error_feedback");
  // Retries the agent sends itself carry one of these markers (see send_retry). Resetting only on
  // fresh requests keeps the parse and fallback counters climbing across a retry chain, so the
  // retry limit can be reached.
  if (!is_fallback && !is_feedback) agent.reset_retry_state();
  {
    // Tool results, errors and cancellations later plan with this stored context, and model
    // fallback rewrites it, so it is replaced under the same mutex they use.
    std::lock_guard lock(agent.state().mutex);
    agent.state().current_context = context;
  }
  // A request with no text still goes through, with an empty string.
  const std::string text = text_at(data, "content", "text", "");
  // Logs at most the first 50 bytes, cut at a character boundary.
  VQ_INFO(kEntityTarget, "Processing user_request: text_preview={}...{}{}", cut_bytes(text, 50),
          is_fallback ? ", is_model_fallback=true" : "", is_feedback ? ", is_parse_error_feedback=true" : "");
  // Retries are not recorded as user turns. recover_parse_error writes its own feedback to memory
  // before it sends the retry.
  if (!is_fallback && !is_feedback && agent.memory()) {
    // A failed memory write ends the request before any planning starts.
    auto added = conversation_status(co_await agent.memory()->add_user_message(text));
    if (!added) co_return added;
  }
  co_return co_await agent.planning_cycle(std::move(context));
}

asio::awaitable<Status> on_direct_tool_execution(const PlanningAgent& agent, const Json& data) {
  // Read at entry, before any suspension below, and passed along with the calls to
  // start_tool_execution.
  const std::uint64_t turn_generation = agent.entity().state().cancel_notify->generation();
  auto context = object_member(data, "context_info");
  const Json* content = member(data, "content");
  if (!content || !content->is_object())
    co_return std::unexpected(std::string("Missing content in direct_tool_execution"));
  const bool auto_feedback = flag(context, "auto_feedback_to_planner");
  const bool parallel = flag(context, "enable_parallel");
  // An empty array passes this check and yields zero calls.
  const Json* calls_json = member(*content, "tool_calls");
  if (!calls_json || !calls_json->is_array())
    co_return std::unexpected(std::string("Missing tool_calls in direct_tool_execution"));
  std::vector<conversation::ToolCall> calls;
  // Every element is validated before anything is recorded or run, so one bad call rejects the
  // whole request.
  for (const auto& element : *calls_json) {
    if (!element.is_object()) co_return std::unexpected(std::string("Tool call is not an object"));
    const Json* name = member(element, "tool_name");
    if (!name || !name->is_string()) co_return std::unexpected(std::string("Missing tool_name"));
    conversation::ToolCall call;
    call.tool_name = name->get<std::string>();
    // A missing or non-object parameters value leaves the call's default parameters.
    if (const Json* parameters = member(element, "parameters"); parameters && parameters->is_object())
      call.parameters = *parameters;
    // Each call gets a fresh id; the message does not supply one.
    call.call_id = new_uuid();
    calls.push_back(std::move(call));
  }
  VQ_INFO(kEntityTarget, "Direct tool execution: {} tools, auto_feedback={}, parallel={}", calls.size(),
          auto_feedback, parallel);
  if (agent.memory()) {
    // The whole message data, indented, is stored as a user turn so the planner later sees what
    // was requested.
    std::string text = "[Direct Tool Execution Request]\n" + pretty(data);
    auto added = conversation_status(co_await agent.memory()->add_user_message(std::move(text)));
    if (!added) co_return added;
  }
  co_return co_await agent.start_tool_execution(std::move(calls), auto_feedback, parallel, turn_generation);
}

asio::awaitable<Status> on_tool_results(const PlanningAgent& agent, const Json& data) {
  const Json* content = member(data, "content");
  // Both content and an array of results are required. An empty array is accepted and still
  // triggers planning.
  if (!content || !content->is_object()) co_return std::unexpected(std::string("Missing content in tool_results"));
  const Json* results = member(*content, "results");
  if (!results || !results->is_array()) co_return std::unexpected(std::string("Missing results in tool_results"));
  VQ_INFO(kEntityTarget, "Tool results received: {} results", results->size());
  if (agent.memory()) {
    // Only the results array is recorded, not the rest of the message.
    std::string text = "[Tool Results]\n" + pretty(*results);
    auto added = conversation_status(co_await agent.memory()->add_user_message(std::move(text)));
    if (!added) co_return added;
  }
  // Planning resumes with the context saved from the last user request, since this message carries
  // none of its own.
  co_return co_await agent.planning_cycle(agent.current_context());
}

asio::awaitable<Status> on_tool_cancelled(const PlanningAgent& agent, const Json& data) {
  std::size_t count = 0;
  // The count is only logged. A missing or malformed content or tool_calls gives 0, and nothing is
  // written to memory here.
  if (const Json* content = member(data, "content"))
    if (const Json* calls = member(*content, "tool_calls"); calls && calls->is_array()) count = calls->size();
  VQ_INFO(kEntityTarget, "Tool execution cancellation completed for {} tools", count);
  co_return co_await agent.planning_cycle(agent.current_context());
}

asio::awaitable<Status> on_tool_error(const PlanningAgent& agent, const Json& data) {
  // A missing or non-string error becomes "Unknown error", and that text is what gets recorded.
  const std::string error = text_at(data, "content", "error", "Unknown error");
  VQ_ERROR(kEntityTarget, "Tool execution failed: {}", error);
  if (agent.memory()) {
    std::string text = "[Tool Error] " + error;
    auto added = conversation_status(co_await agent.memory()->add_user_message(std::move(text)));
    if (!added) co_return added;
  }
  co_return co_await agent.planning_cycle(agent.current_context());
}

// Runs synchronously with no memory write. Only the exact level "critical" notifies the user, so
// "CRITICAL" or a missing level falls back to a logged warning.
void on_system_alert(const PlanningAgent& agent, const Json& data) {
  const std::string level = text_at(data, "context_info", "alert_level", "warning");
  const std::string text = text_at(data, "content", "message", "Resource alert");
  if (level == "critical") {
    VQ_ERROR(kEntityTarget, "Critical resource alert: {}", text);
    Json content = Json::object();
    content["message"] = text;
    agent.send_status_update("resource_critical", std::move(content));
  } else {
    VQ_WARN(kEntityTarget, "Resource warning: {}", text);
  }
}

}  // namespace

asio::awaitable<Status> PlanningAgent::handle_message(AgentMessage message) const {
  VQ_DEBUG(kEntityTarget, "Agent handling message from {}: {}", message.source, message.message_type);
  const std::string& type = message.message_type;
  // This check comes before the suppression check, so a priority above 9 reaches cancellation even
  // while messages are suppressed. The request is handed over whole; without active work it falls
  // through to normal handling.
  if (type == "user_request" && static_cast<int>(message.priority) > 9 && entity_.check_active_work()) {
    VQ_INFO(kEntityTarget, "User request is high-priority interrupt, handling as interrupt");
    co_return co_await cancel_for_new_request(std::move(message));
  }
  // A suppressed message reports success, so handle_error sends no error to the user.
  if (entity_.state().suppress_messages.load()) {
    VQ_DEBUG(kEntityTarget, "Message suppressed: {}", type);
    co_return Status{};
  }
  const Json& data = message.data;
  // Every handler reads members from data, so data that is not an object is rejected once, here.
  if (!data.is_object()) co_return std::unexpected(std::string("Message data is not an object"));
  // Tool results, tool errors and resource alerts come only from inside the
  // agent system; a client's message claiming to be one is not acted on.
  const bool internal = message.source != kUserName;
  // These two types are accepted from any source, the user included.
  if (type == "user_request") co_return co_await on_user_request(*this, data);
  if (type == "direct_tool_execution") co_return co_await on_direct_tool_execution(*this, data);
  if (type == "tool_results" && internal) co_return co_await on_tool_results(*this, data);
  if (type == "tool_cancelled" && internal) co_return co_await on_tool_cancelled(*this, data);
  if (type == "tool_error" && internal) co_return co_await on_tool_error(*this, data);
  // Alerts are fire-and-forget, so success is returned without awaiting anything.
  if (type == "system_alert" && internal) {
    on_system_alert(*this, data);
    co_return Status{};
  }
  // Unknown types, and internal-only types sent under the user's name, end here. They count as
  // success, so no error reaches the user.
  VQ_WARN(kEntityTarget, "Unknown message type: {}", type);
  co_return Status{};
}

}  // namespace vq_core::agent_system
