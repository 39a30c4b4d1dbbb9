// A new user request interrupts the running work: planning is stopped, tool
// calls are cancelled, what they did is recorded, and the user is told.
#include <utility>

#include "core/agent_system/planning_agent_entity.h"
#include "infra/log/log.h"

namespace vq_core::agent_system {

// The order matters: the user is told first, then the cancel is signalled, planning is stopped,
// tool calls are cancelled and their partial results recorded, and finally the end of the
// conversation is announced. A memory write error returns early, skipping the later status
// updates.
boost::asio::awaitable<Status> PlanningAgent::cancel_for_new_request(AgentMessage message) const {
  VQ_INFO(kEntityTarget, "Handling user interrupt - cancelling current execution");
  std::string new_request;
  // Any missing or mistyped level leaves new_request empty, and the status update still goes out.
  if (message.data.is_object())
    if (auto content = message.data.find("content"); content != message.data.end() && content->is_object())
      if (auto text = content->find("text"); text != content->end() && text->is_string()) new_request = *text;
  {
    Json content = Json::object();
    content["message"] = "Cancelling current task...";
    content["new_request"] = new_request;
    content["display_to_user"] = "Cancelling current task...";
    send_status_update("execution_interrupting", std::move(content));
  }
  auto& shared = entity_.state();
  // Waiters on cancel_notify are woken, and is_cancelled makes the main loop skip normal messages
  // until the flag is cleared.
  shared.cancel_notify->notify_all();
  shared.is_cancelled->store(true);
  // Whatever happens below, later messages are handled again.
  struct ClearCancelled {
    std::atomic<bool>& flag;
    ~ClearCancelled() { flag.store(false); }
  } clear{*shared.is_cancelled};

  std::optional<TaskHandle> planning;
  {
    std::lock_guard lock(shared.tasks_mutex);
    // The handle is taken out under tasks_mutex, so no other path cancels or joins the same task.
    planning = std::exchange(shared.planning_task, std::nullopt);
  }
  if (planning) {
    // A task that has already finished is simply dropped.
    if (!planning->is_finished()) {
      planning->cancel();
      co_await planning->join();
      VQ_INFO(kEntityTarget, "Planning task cancelled cleanly");
    }
  }

  std::vector<tools::ToolResult> partial;
  // With no executor, partial stays empty and is reported as no partial results.
  if (executor()) partial = co_await executor()->cancel_all();
  // Each result missing a value gets JSON null before it is written to memory.
  for (auto& r : partial)
    if (!r.result) r.result = Json(nullptr);

  std::optional<std::vector<conversation::ToolCall>> calls;
  {
    // Taken, not copied: these calls are recorded once, here.
    std::lock_guard lock(shared.tasks_mutex);
    // Results are recorded only when calls were outstanding.
    calls = std::exchange(shared.current_tool_calls, std::nullopt);
  }
  if (calls && memory()) {
    auto added = co_await memory()->add_tool_results(partial, *calls, entity_.config().use_native_tool_calls);
    if (!added) co_return std::unexpected(added.error().message);
  }
  if (memory()) {
    auto added = co_await memory()->add_user_message("[System] User cancelled the current operation.");
    if (!added) co_return std::unexpected(added.error().message);
  }
  VQ_INFO(kEntityTarget, "Added cancellation event to conversation history");
  {
    Json content = Json::object();
    content["reason"] = "New user request received";
    content["partial_results_available"] = !partial.empty();
    content["display_to_user"] = "Task cancelled - Processing new request";
    send_status_update("execution_cancelled", std::move(content));
  }
  shared.is_cancelled->store(false);
  {
    Json content = Json::object();
    content["reason"] = "user_cancelled";
    content["message"] = "Agent execution cancelled by user";
    content["display_to_user"] = "Execution cancelled";
    send_status_update("end_conversation", std::move(content));
  }
  co_return Status{};
}

}  // namespace vq_core::agent_system
