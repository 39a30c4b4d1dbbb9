// Tool calls run in the background: the agent records the batch, starts one
// task for it and goes on taking messages. The task announces each call,
// keeps heartbeats going while the batch runs, runs the calls through the
// executor, reports each result and feeds the results back (or ends the turn).
#include <cctype>
#include <set>
#include <utility>

#include "core/agent_system/planning_agent_entity.h"
#include "infra/log/log.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
using conversation::ToolCall;
using tools::ToolResult;

Json calls_json(const std::vector<ToolCall>& calls) {
  Json array = Json::array();
  for (const auto& call : calls) array.push_back(call.to_json_value());
  return array;
}

bool same_batch(const std::optional<std::vector<ToolCall>>& current, const std::vector<ToolCall>& mine) {
  if (!current || current->size() != mine.size()) return false;
  for (std::size_t i = 0; i < mine.size(); ++i)
    if ((*current)[i].call_id != mine[i].call_id) return false;
  return true;
}

bool metadata_cancelled(const ToolResult& result) {
  auto it = result.metadata.is_object() ? result.metadata.find("cancelled") : result.metadata.end();
  return result.metadata.is_object() && it != result.metadata.end() && it->is_boolean() && it->get<bool>();
}

bool write_conflict(const std::vector<ToolCall>& calls) {
  std::set<std::string> seen;
  bool conflict = false;
  for (const auto& call : calls) {
    if (call.tool_name != "write_file" || !call.parameters.is_object()) continue;
    auto path = call.parameters.find("path");
    if (path == call.parameters.end() || !path->is_string()) continue;
    if (!seen.insert(path->get<std::string>()).second) {
      VQ_WARN(kEntityTarget, "Write conflict detected for path: {}", path->get<std::string>());
      conflict = true;
    }
  }
  if (conflict) VQ_WARN(kEntityTarget, "Same-file write conflict detected. Downgrading to sequential execution.");
  return conflict;
}

// A call that ended, or that a cancellation took from the executor without
// waiting for it any longer, gives its result (or what stands for one).
ToolResult collect(const tools::ToolExecutor& executor, const std::string& call_id, tools::ExecutionTask& task,
                   bool parallel) {
  if (executor.remove_active(call_id)) {
    if (auto result = task.take_result()) return std::move(*result);
    const std::string why = "task was cancelled";
    if (parallel) VQ_ERROR(kEntityTarget, "Parallel task panicked for call_id={}: {}", call_id, why);
    else VQ_ERROR(kEntityTarget, "Task panicked for tool call_id={}: {}", call_id, why);
    if (auto stored = executor.stored_result(call_id)) return std::move(*stored);
    return ToolResult::make_error(call_id, (parallel ? "Parallel task panicked: " : "Tool execution task panicked: ") + why);
  }
  if (auto stored = executor.stored_result(call_id)) return std::move(*stored);
  return ToolResult::make_error(call_id, parallel ? "Parallel task was cancelled" : "Tool execution was cancelled");
}

Json result_content(const ToolCall& call, const ToolResult& result, const std::string& now) {
  Json content = Json::object();
  content.get_ref<Json::object_t&>().reserve(8);  // a regrowth would copy the result
  content["call_id"] = call.call_id;
  content["tool"] = call.tool_name;
  content["success"] = result.success;
  content["result"] = result.result.value_or(Json(nullptr));
  content["error"] = result.success || !result.error ? Json(nullptr) : Json(*result.error);
  content["execution_time"] = result.execution_time;
  content["display_to_user"] = result.display_to_user ? Json(*result.display_to_user) : Json(nullptr);
  content["completed_at"] = now;
  return content;
}

}  // namespace

asio::awaitable<Status> PlanningAgent::start_tool_execution(std::vector<ToolCall> calls, bool auto_feedback,
                                                            bool parallel, std::uint64_t turn_generation) const {
  if (calls.empty()) {
    VQ_WARN(kEntityTarget, "No tool calls to execute");
    co_return Status{};
  }
  // A cancellation that came after the turn began (while its decision was
  // being recorded, say) has stopped all it found and may have finished:
  // nothing would stop a batch started now, and its calls would outlive the
  // cancel and even the session. Looked at on the agent's strand with no
  // suspension before the batch is registered, so a cancellation after this
  // finds the batch. The unanswered calls are left out of the model's view
  // as any unanswered call is.
  auto& shared = entity_.state();
  if (shared.cancel_notify->generation() != turn_generation || !shared.is_running.load()) {
    VQ_INFO(kEntityTarget, "Tool execution cancelled before start: {} calls not run", calls.size());
    co_return std::unexpected(std::string("Tool execution cancelled by user"));
  }
  VQ_INFO(kEntityTarget, "Starting NON-BLOCKING execution of {} tool calls", calls.size());
  {
    std::lock_guard lock(shared.tasks_mutex);
    shared.current_tool_calls = calls;
  }
  entity_.start_execution_task(batch_task(clone_handle(), std::move(calls), auto_feedback, parallel, turn_generation));
  VQ_INFO(kEntityTarget, "Tool execution started in background, Agent remains responsive");
  co_return Status{};
}

asio::awaitable<void> PlanningAgent::batch_task(PlanningAgent self, std::vector<ToolCall> calls, bool auto_feedback,
                                                bool parallel, std::uint64_t cancel_generation) {
  co_await self.execute_tools_background(std::move(calls), auto_feedback, parallel, cancel_generation);
}

asio::awaitable<void> PlanningAgent::execute_tools_background(std::vector<ToolCall> calls, bool auto_feedback,
                                                              bool parallel, std::uint64_t cancel_generation) const {
  const auto& queue = entity_.queue();
  const auto& notify = entity_.state().cancel_notify;
  const std::string& name = entity_.name();
  auto send = [&](const std::string& target, const char* type, Json data) {
    return queue->send(AgentMessage::make(name, target, type, std::move(data)));
  };
  auto forget_batch = [&] {
    std::lock_guard lock(entity_.state().tasks_mutex);
    if (same_batch(entity_.state().current_tool_calls, calls)) entity_.state().current_tool_calls.reset();
  };

  // An interrupt that came before the batch began stops it here; a later one
  // finds the batch's calls and stops them. Looked at, not waited for: a
  // wait here would hold every batch back by its whole length.
  if (notify->generation() != cancel_generation) {
    VQ_INFO(kEntityTarget, "Tool execution cancelled before start");
    Json data = Json::object();
    data["content"] = Json::object();
    data["content"]["tool_calls"] = calls_json(calls);
    (void)send(std::string(kAgentName), "tool_cancelled", std::move(data));
    co_return;
  }
  VQ_INFO(kEntityTarget, "Background execution starting for {} tools", calls.size());
  const Timestamp batch_start = utc_now();
  const std::string started_at = rfc3339_utc(batch_start);
  std::vector<HeartbeatCall> beats;
  for (const auto& call : calls) {
    std::string description;
    if (services().tool_registry)
      if (auto tool = services().tool_registry->get(call.tool_name)) description = tool->description();
    Json content = Json::object();
    content["call_id"] = call.call_id;
    content["tool"] = call.tool_name;
    content["parameters"] = call.parameters;
    content["status"] = "running";
    content["description"] = std::move(description);
    content["started_at"] = started_at;
    Json data = Json::object();
    data["context_info"] = Json::object();
    data["context_info"]["update_type"] = "tool_execution_start";
    data["context_info"]["timestamp"] = started_at;
    data["content"] = std::move(content);
    auto sent = send(std::string(kUserName), "status_update", std::move(data));
    if (!sent) VQ_ERROR(kEntityTarget, "Failed to send tool_execution_start: {}", sent.error());
    beats.push_back({call.tool_name, call.call_id});
  }
  VQ_INFO(kEntityTarget, "Batch sent tool_execution_start for {} tools", calls.size());

  // The heartbeats run beside this batch only: they end with it, and no
  // other batch starts or stops them.
  const auto ex = co_await asio::this_coro::executor;
  std::vector<ToolResult> results;
  {
    ToolHeartbeat heartbeat(ex, name, std::move(beats), queue, batch_start, entity_.config().tool_heartbeat_period);
    results = co_await run_calls(calls, parallel, cancel_generation);
  }
  VQ_INFO(kEntityTarget, "Background execution completed: {} results", results.size());

  if (notify->generation() != cancel_generation) {
    // An interrupt stopped this batch; it records the partial results with
    // the batch's calls itself and closes the turn.
    VQ_INFO(kEntityTarget, "Tool batch interrupted, leaving its results to the interrupt");
    co_return;
  }
  forget_batch();

  auto tool_results = [&] {
    Json array = Json::array();
    for (const auto& r : results) array.push_back(r.to_compact_json());
    Json data = Json::object();
    data["content"] = Json::object();
    data["content"]["results"] = std::move(array);
    data["content"]["tool_calls"] = calls_json(calls);
    return data;
  };
  bool any_cancelled = false;
  for (const auto& r : results) any_cancelled = any_cancelled || metadata_cancelled(r);
  if (any_cancelled) {
    VQ_INFO(kEntityTarget,
            "Cancellation detected, skipping all tool_execution_result messages (cancel() already sent "
            "tool_execution_interrupted)");
    if (auto_feedback) {
      auto sent = send(std::string(kAgentName), "tool_results", tool_results());
      if (!sent) VQ_ERROR(kEntityTarget, "Failed to send tool results to agent: {}", sent.error());
    } else {
      VQ_INFO(kEntityTarget, "auto_feedback disabled, skipping tool_results message to agent");
    }
    co_return;
  }

  std::size_t sent_count = 0;
  for (std::size_t i = 0; i < results.size() && i < calls.size(); ++i) {
    const std::string now = rfc3339_utc(utc_now());
    Json data = Json::object();
    data["context_info"] = Json::object();
    data["context_info"]["update_type"] = "tool_execution_result";
    data["context_info"]["timestamp"] = now;
    data["content"] = result_content(calls[i], results[i], now);
    VQ_INFO(kEntityTarget, "Sending tool_execution_result for tool: {} (call_id: {})", calls[i].tool_name,
            calls[i].call_id);
    auto sent = send(std::string(kUserName), "status_update", std::move(data));
    if (sent) ++sent_count;
    else VQ_ERROR(kEntityTarget, "Failed to send tool_execution_result: {}", sent.error());
  }
  VQ_INFO(kEntityTarget, "Batch completed: sent {} tool_execution_result messages (skipped {} cancelled)", sent_count,
          results.size() - sent_count);

  if (auto_feedback) {
    auto sent = send(std::string(kAgentName), "tool_results", tool_results());
    if (!sent) VQ_ERROR(kEntityTarget, "Failed to send tool results: {}", sent.error());
    co_return;
  }
  VQ_INFO(kEntityTarget, "auto_feedback disabled, saving tool results to conversation and closing stream");
  if (memory()) {
    std::vector<ToolResult> stored = results;
    for (auto& r : stored)
      if (!r.result) r.result = Json(nullptr);
    auto saved = co_await memory()->add_tool_results(std::move(stored), calls, entity_.config().use_native_tool_calls);
    if (!saved) VQ_ERROR(kEntityTarget, "Failed to save tool results to conversation: {}", saved.error().message);
  }
  auto sent = send(std::string(kUserName), "end_conversation", end_conversation_data(executor().get()));
  if (!sent) VQ_ERROR(kEntityTarget, "Failed to send end_conversation after direct tool execution: {}", sent.error());
}

asio::awaitable<std::vector<ToolResult>> PlanningAgent::run_calls(const std::vector<ToolCall>& calls,
                                                                  bool parallel, std::uint64_t cancel_generation) const {
  std::vector<ToolResult> results;
  const std::size_t n = calls.size();
  if (n == 0) co_return results;
  VQ_INFO(kEntityTarget, "Executing {} tools (parallel: {})", n, parallel);
  const bool conflict = parallel && n > 1 && write_conflict(calls);
  const bool in_parallel = parallel && n > 1 && !conflict;
  const auto& exec = *executor();
  const auto& ex = entity_.queue()->executor();
  auto launch = [&](const ToolCall& call) { return exec.spawn(ex, call.call_id, call.tool_name, call.parameters); };

  if (in_parallel) {
    std::vector<std::shared_ptr<tools::ExecutionTask>> tasks;
    for (const auto& call : calls) tasks.push_back(launch(call));
    for (const auto& task : tasks) co_await task->wait_settled();
    for (std::size_t i = 0; i < n; ++i) results.push_back(collect(exec, calls[i].call_id, *tasks[i], true));
  } else {
    const auto& notify = entity_.state().cancel_notify;
    for (const auto& call : calls) {
      // A cancellation while an earlier call ran stopped the calls it found;
      // the rest of the batch does not start after it.
      if (notify->generation() != cancel_generation) break;
      auto task = launch(call);
      co_await task->wait_settled();
      results.push_back(collect(exec, call.call_id, *task, false));
      const ToolResult& last = results.back();
      if (!last.success && last.error) {
        std::string lowered = *last.error;
        for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lowered.find("critical") != std::string::npos) {
          VQ_WARN(kEntityTarget, "Critical failure detected, stopping execution");
          break;
        }
      }
    }
  }
  std::size_t ok = 0;
  for (const auto& r : results) ok += r.success;
  VQ_INFO(kEntityTarget, "Tool execution complete: {}/{} successful", ok, results.size());
  co_return results;
}

}  // namespace vq_core::agent_system
