// What the planning agent says to the user, and the conversation repair
// after a failed turn.
#include <utility>

#include "core/agent_system/planning_agent_entity.h"
#include "core/utils/utf8.h"
#include "infra/log/log.h"

namespace vq_core::agent_system {

// Keeps at most max bytes without splitting a UTF-8 character, so the result can be shorter than
// max.
std::string cut_bytes(std::string_view text, std::size_t max) {
  return std::string(utils::truncate_at_char_boundary(text, max));
}

// Wraps the content with a context_info built from the update type.
Json status_update_data(const std::string& update_type, Json content) {
  Json data = Json::object();
  data["context_info"] = status_context(update_type);
  data["content"] = std::move(content);
  return data;
}

// A null executor gives an empty object. Otherwise each summary entry is copied under its own key.
Json operation_summary_json(const tools::ToolExecutor* executor) {
  Json summary = Json::object();
  if (!executor) return summary;
  for (const auto& [key, value] : executor->get_operation_summary()) summary[key] = value;
  return summary;
}

// The operation summary ends up at content.structure_to_user.operation_summary, next to a UTC RFC
// 3339 timestamp.
Json end_conversation_data(const tools::ToolExecutor* executor) {
  Json summary = operation_summary_json(executor);
  Json data = Json::object();
  data["context_info"] = Json::object();
  data["context_info"]["timestamp"] = rfc3339_utc(utc_now());
  data["content"] = Json::object();
  data["content"]["message"] = "Conversation ended - waiting for user response";
  data["content"]["structure_to_user"] = Json::object();
  data["content"]["structure_to_user"]["operation_summary"] = std::move(summary);
  return data;
}

Status PlanningAgent::send_to(const std::string& target, const std::string& message_type, Json data,
                              MessagePriority priority) const {
  return entity_.send_to(target, message_type, std::move(data), priority);
}

// The send result is discarded, so a failed status update is neither logged nor returned.
void PlanningAgent::send_status_update(const std::string& update_type, Json content) const {
  (void)send_to(std::string(kUserName), "status_update", status_update_data(update_type, std::move(content)));
}

Status PlanningAgent::send_end_conversation() const {
  return send_to(std::string(kUserName), "end_conversation", end_conversation_data(executor().get()));
}

Status PlanningAgent::send_error_to_user(const std::string& text) const {
  Json data = Json::object();
  data["error"] = text;
  data["display_to_user"] = "Error: " + text;
  return send_to(std::string(kUserName), "error", std::move(data));
}

// A failed send is logged, not returned, so streaming never stops the caller.
void PlanningAgent::forward_streaming(Json value) const {
  auto sent = send_to(std::string(kUserName), "streaming_message", std::move(value));
  if (!sent) VQ_ERROR(kEntityTarget, "Failed to send streaming data: {}", sent.error());
}

// handle_error calls this after a failed or cancelled turn. When the last entry is tool results
// with no reply after them, a placeholder planning decision is appended so the conversation ends
// on an assistant turn.
boost::asio::awaitable<void> PlanningAgent::fix_trailing_tool_results() const {
  const auto& mem = memory();
  if (!mem) co_return;
  auto entries = mem->entries();
  // An empty conversation, an entry without an item, or a last entry of another type leaves memory
  // untouched.
  if (entries.empty() || !entries.back().item || !entries.back().item->as<conversation::ToolExeResults>()) co_return;
  VQ_WARN(kEntityTarget, "[chat_id={}] Conversation ends with ToolExeResults — adding placeholder assistant message",
          mem->chat_id());
  conversation::PlanningDecision placeholder;
  placeholder.reasoning = "LLM call failed after tool execution";
  placeholder.status = "error_recovery";
  placeholder.raw_response = "[System] Planning failed after tool execution. Results have been preserved.";
  auto added = co_await add_planning_decision(std::move(placeholder));
  if (!added) VQ_WARN(kEntityTarget, "Failed to fix trailing tool messages: {}", added.error());
}

// Without memory the decision is dropped and success is returned.
boost::asio::awaitable<Status> PlanningAgent::add_planning_decision(conversation::PlanningDecision decision) const {
  if (!memory()) co_return Status{};
  auto added = co_await memory()->add_item(std::make_unique<conversation::PlanningDecision>(std::move(decision)));
  if (!added) co_return std::unexpected(added.error().message);
  co_return Status{};
}

// Returns a copy taken under the lock, so callers hold no reference into shared state.
std::optional<Json> PlanningAgent::current_context() const {
  std::lock_guard lock(state_->mutex);
  return state_->current_context;
}

// A missing level or a non-string value gives "". The fallback handler then records no model as
// tried.
std::string PlanningAgent::current_model() const {
  std::lock_guard lock(state_->mutex);
  const auto& context = state_->current_context;
  if (!context || !context->is_object()) return {};
  auto config = context->find("agent_config");
  if (config == context->end() || !config->is_object()) return {};
  auto model = config->find("preferred_llm_model");
  return model != config->end() && model->is_string() ? model->get<std::string>() : std::string();
}

// The counters are atomics reset without the lock; tried_models is shared with the fallback code,
// so it is cleared under the mutex.
void PlanningAgent::reset_retry_state() const {
  state_->parse_retry_count.store(0);
  state_->model_fallback_count.store(0);
  std::lock_guard lock(state_->mutex);
  state_->tried_models.clear();
}

}  // namespace vq_core::agent_system
