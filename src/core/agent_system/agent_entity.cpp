/*
 * Implements the planning agent's handle and the payloads its cancellation sends. The constructor
 * splits the parts into an immutable Fixed block, which every copy shares, and a mutable
 * AgentEntityState. The start methods spawn tasks in the queue's task group and record their
 * handles under tasks_mutex. `cancel` empties those slots in a fixed order and records what was
 * cut short. It then tells the user and clears the running flag. The state lock is held only to
 * read or swap slots, so every cancel, join and await happens after it is released.
 */
#include "core/agent_system/agent_entity.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "infra/log/log.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "vq_core::agent_system::agent_entity";

// The compactor receives the state's cancel flag and notifier by shared pointer, so a cancellation
// started through any handle also stops a running compaction. A missing chat id becomes an empty
// string.
ContextCompactor make_compactor(const std::string& name, const AgentEntityConfig& config,
                                const CompactorServices& services,
                                const std::shared_ptr<conversation::ConversationMemory>& memory,
                                const std::shared_ptr<AgentEntityState>& state,
                                const std::shared_ptr<MessageQueue>& queue) {
  return ContextCompactor(config.chat_id.value_or(""), name, services, memory, state->cancel_notify,
                          state->is_cancelled, queue);
}

// The conversation form of an executor's partial result: no value becomes null.
tools::ToolResult as_partial(tools::ToolResult result) {
  if (!result.result) result.result = Json(nullptr);
  return result;
}

void add_cancel_id(Json& data, const std::optional<std::string>& cancel_id) {
  // The id goes after the update_type and timestamp that status_context already placed, because
  // the JSON keeps insertion order.
  if (cancel_id) data["context_info"]["cancel_id"] = *cancel_id;
}

}  // namespace

Json execution_interrupting_data() {
  Json data = Json::object();
  data["context_info"] = status_context("execution_interrupting");
  data["content"] = Json::object();
  data["content"]["message"] = "Cancelling current task...";
  data["content"]["display_to_user"] = "Cancelling current task...";
  return data;
}

Json tool_interrupted_data(const conversation::ToolCall& call, const tools::ToolResult& result,
                           const std::optional<std::string>& cancel_id) {
  Json data = Json::object();
  data["context_info"] = status_context("tool_execution_interrupted");
  add_cancel_id(data, cancel_id);
  Json content = Json::object();
  content["call_id"] = call.call_id;
  content["tool"] = call.tool_name;
  content["status"] = "interrupted";
  // A non-finite execution time is sent as JSON null instead of a number.
  content["elapsed_time"] = std::isfinite(result.execution_time) ? Json(result.execution_time) : Json(nullptr);
  content["partial_result"] = result.result.value_or(Json(nullptr));
  content["error"] = result.error ? Json(*result.error) : Json(nullptr);
  content["message"] = "Tool execution interrupted by user";
  // For example, a tool named grep that ran 2.34 seconds shows "[grep] Interrupted (2.3s)".
  content["display_to_user"] = fmt::format("[{}] Interrupted ({:.1f}s)", call.tool_name, result.execution_time);
  data["content"] = std::move(content);
  return data;
}

Json execution_cancelled_data(const std::string& reason, bool partial_results_available) {
  Json data = Json::object();
  data["context_info"] = status_context("execution_cancelled");
  data["content"] = Json::object();
  data["content"]["reason"] = reason;
  data["content"]["partial_results_available"] = partial_results_available;
  data["content"]["display_to_user"] = "Task cancelled";
  return data;
}

Json cancellation_complete_data(const std::vector<std::string>& interrupted_tools,
                                const std::optional<std::string>& cancel_id) {
  Json data = Json::object();
  data["context_info"] = status_context("cancellation_complete");
  add_cancel_id(data, cancel_id);
  data["content"] = Json::object();
  data["content"]["message"] = "Agent cancellation complete";
  data["content"]["interrupted_tools"] = interrupted_tools;
  // This equals the length of the id list, so three ids give 3.
  data["content"]["total_interrupted"] = interrupted_tools.size();
  return data;
}

// The compactor is made from `parts` before they are moved into Fixed, since make_compactor reads
// the name, config, queue and memory. It also needs `state_`, which the member initializer has
// already created.
AgentEntity::AgentEntity(AgentEntityParts parts) : state_(std::make_shared<AgentEntityState>()) {
  auto compactor = make_compactor(parts.name, parts.config, parts.compactor, parts.memory, state_, parts.queue);
  fixed_ = std::make_shared<const Fixed>(Fixed{std::move(parts.name), std::move(parts.config), std::move(parts.queue),
                                               std::move(parts.memory), std::move(parts.executor),
                                               std::move(compactor)});
}

bool AgentEntity::check_active_work() const {
  // All three flags start true. While a cancellation runs, or while the lock is taken, the check
  // reports busy instead of waiting.
  bool planning = true, tools = true, execution = true;
  if (!state_->cancelling.load()) {
    std::unique_lock lock(state_->tasks_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      planning = state_->planning_task && !state_->planning_task->is_finished();
      tools = state_->current_tool_calls.has_value();
      execution = false;
      for (const auto& task : state_->execution_tasks)
        if (!task.is_finished()) execution = true;
    } else {
      // The lock is held elsewhere, so the work counts as busy; the other flags keep their true
      // start.
      tools = true;
    }
  }
  VQ_DEBUG(kTarget, "Active work check: planning={}, tools={}, execution={}, executor={}", planning, tools, execution,
           false);
  return planning || tools || execution;
}

std::expected<void, std::string> AgentEntity::send_to(const std::string& target, const std::string& message_type,
                                                      Json data, MessagePriority priority) const {
  // Suppressed messages return success, so callers do not treat a message dropped during
  // cancellation as a failed send.
  if (state_->suppress_messages.load()) {
    VQ_DEBUG(kTarget, "Message suppressed during cancellation");
    return {};
  }
  return fixed_->queue->send(AgentMessage::make(fixed_->name, target, message_type, std::move(data), priority));
}

TaskHandle AgentEntity::start_planning_task(asio::awaitable<void> task) const {
  // The task is spawned before the lock is taken. Its handle then stays in the slot even if the
  // task has already finished, until a cancellation takes it.
  auto handle = fixed_->queue->tasks().spawn(fixed_->queue->executor(), std::move(task));
  std::lock_guard lock(state_->tasks_mutex);
  state_->planning_task = handle;
  return handle;
}

TaskHandle AgentEntity::start_execution_task(asio::awaitable<void> task) const {
  auto handle = fixed_->queue->tasks().spawn(fixed_->queue->executor(), std::move(task));
  std::lock_guard lock(state_->tasks_mutex);
  state_->execution_tasks.push_back(handle);
  return handle;
}

void AgentEntity::start_tool_heartbeats(std::vector<HeartbeatCall> calls, Timestamp batch_start) const {
  auto handle =
      fixed_->queue->tasks().spawn(fixed_->queue->executor(),
                                   tool_heartbeat(fixed_->name, std::move(calls), fixed_->queue, batch_start));
  std::vector<TaskHandle> previous;
  {
    std::lock_guard lock(state_->tasks_mutex);
    // A new batch replaces the whole heartbeat list. The previous batch's tasks are cancelled only
    // after the lock is released.
    previous = std::exchange(state_->heartbeat_tasks, {handle});
  }
  for (auto& old : previous) old.cancel();
}

void AgentEntity::stop_tool_heartbeats() const {
  std::vector<TaskHandle> running;
  {
    std::lock_guard lock(state_->tasks_mutex);
    running.swap(state_->heartbeat_tasks);
  }
  for (auto& task : running) task.cancel();
}

asio::awaitable<CancellationResult> AgentEntity::cancel(std::string reason, std::optional<std::string> cancel_id,
                                                        bool add_to_history) const {
  CancellationResult result;
  // When the agent is not running, only the reason is returned: nothing is cancelled, recorded or
  // sent.
  if (!state_->is_running.load()) {
    VQ_WARN(kTarget, "AgentEntity not running, cancel already completed");
    result.reason = std::move(reason);
    co_return result;
  }
  VQ_INFO(kTarget, "Cancelling AgentEntity (reason: {})", reason);
  // The cancel flag and message suppression are set before the notifier wakes its waiters, so
  // every woken waiter already sees the flag. `cancelling` then makes check_active_work report
  // busy.
  state_->is_cancelled->store(true);
  state_->suppress_messages.store(true);
  state_->cancel_notify->notify_all();
  state_->cancelling.store(true);

  std::optional<TaskHandle> planning;
  {
    std::lock_guard lock(state_->tasks_mutex);
    // The slot is emptied under the lock, but the planning task is cancelled and joined outside
    // it, because joining suspends.
    planning = std::exchange(state_->planning_task, std::nullopt);
  }
  if (planning) {
    planning->cancel();
    co_await planning->join();
    VQ_INFO(kTarget, "Planning task cancelled");
  }

  VQ_INFO(kTarget, "Cancelling tool executions...");
  std::vector<TaskHandle> heartbeats;
  {
    std::lock_guard lock(state_->tasks_mutex);
    heartbeats.swap(state_->heartbeat_tasks);
  }
  for (auto& task : heartbeats) task.cancel();
  VQ_INFO(kTarget, "Aborted {} heartbeat tasks", heartbeats.size());

  std::vector<tools::ToolResult> partial;
  // Without an executor there are no partial results, and every count below stays zero.
  if (fixed_->executor) partial = co_await fixed_->executor->cancel_all();
  for (auto& r : partial) {
    result.interrupted_tools.push_back(r.call_id);
    result.partial_results.push_back(as_partial(std::move(r)));
  }
  result.total_interrupted = result.partial_results.size();
  result.partial_results_available = result.total_interrupted > 0;
  VQ_INFO(kTarget, "Cancelled {} tool executions", result.total_interrupted);
  VQ_INFO(kTarget, "Step 4: Cancelling managed execution tasks, add_to_history={}", add_to_history);

  std::vector<TaskHandle> executions;
  {
    std::lock_guard lock(state_->tasks_mutex);
    executions.swap(state_->execution_tasks);
  }
  // Each execution task is cancelled and joined before the next one is touched.
  for (auto& task : executions) {
    task.cancel();
    co_await task.join();
  }

  VQ_INFO(kTarget, "Step 5: Recording to conversation history, add_to_history={}, partial_results={}", add_to_history,
          result.total_interrupted);
  std::optional<std::vector<conversation::ToolCall>> calls;
  {
    std::lock_guard lock(state_->tasks_mutex);
    // The in-flight calls are copied under the lock and left in place in the state.
    calls = state_->current_tool_calls;
  }
  // Partial results reach the conversation only when there are calls to pair them with and at
  // least one was interrupted.
  if (fixed_->memory && calls && !calls->empty() && result.total_interrupted > 0) {
    auto added =
        co_await fixed_->memory->add_tool_results(result.partial_results, *calls, fixed_->config.use_native_tool_calls);
    if (!added) VQ_ERROR(kTarget, "Failed to add tool execution results to conversation: {}", added.error().message);
  }
  if (add_to_history) {
    if (fixed_->memory) {
      std::string note = fmt::format("[System] User cancelled the current operation. (reason: {})", reason);
      auto added = co_await fixed_->memory->add_user_message(std::move(note));
      if (!added) {
        VQ_ERROR(kTarget, "Failed to add cancellation to conversation history: {}", added.error().message);
      } else {
        VQ_INFO(kTarget, "Recorded cancellation to conversation history");
      }
    }
  } else {
    VQ_INFO(kTarget, "Cancellation processed without recording to history (reason: {})", reason);
  }

  // Suppression ends only after every task is stopped. The notices below go straight to the queue
  // in any case.
  state_->suppress_messages.store(false);
  VQ_INFO(kTarget, "Message suppression disabled - all tasks stopped");

  auto send = [this](Json data, const char* type, const char* what) {
    auto sent = fixed_->queue->send(AgentMessage::make(fixed_->name, std::string(kUserName), type, std::move(data)));
    if (!sent) VQ_ERROR(kTarget, "Failed to send {}: {}", what, sent.error());
  };
  // The messages go in this order: interrupting (only when something was cut short), one per
  // matched call in call order, cancelled, then end_conversation. For example, calls A, B and C
  // with results for C and A send A's message, then C's; B gets none.
  if (result.total_interrupted > 0) send(execution_interrupting_data(), "status_update", "execution_interrupting");
  if (!result.interrupted_tools.empty() && calls) {
    // Each interrupted call is reported with its own result, matched by call id.
    for (const auto& call : *calls)
      for (const auto& partial_result : result.partial_results)
        if (partial_result.call_id == call.call_id) {
          send(tool_interrupted_data(call, partial_result, cancel_id), "status_update", "tool_execution_interrupted");
          break;
        }
  }
  send(execution_cancelled_data(reason, result.partial_results_available), "status_update", "execution_cancelled");
  send(cancellation_complete_data(result.interrupted_tools, cancel_id), "end_conversation", "end_conversation");

  // Both flags are cleared before the wake, so the woken main loop sees the agent as stopped.
  state_->is_running.store(false);
  state_->cancelling.store(false);
  fixed_->queue->wake(fixed_->name);  // the main loop sees the flag now
  VQ_INFO(kTarget, "AgentEntity cancelled successfully");
  result.reason = std::move(reason);
  co_return result;
}

}  // namespace vq_core::agent_system
