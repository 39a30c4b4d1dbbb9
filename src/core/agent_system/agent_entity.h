#pragma once
// The runtime's share of the planning agent: its shared state (flags, the
// handles of its planning, heartbeat and execution tasks, the tool calls in
// execution), the handle copy its tasks work through, the busy check, the
// suppressible send, and its cancellation. The planning loop itself builds
// on this type.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/agent_system/context_compactor.h"
#include "core/agent_system/heartbeat.h"
#include "core/agent_system/message_queue.h"
#include "core/conversation/memory.h"
#include "core/tools/executor.h"
#include "infra/async/notifier.h"
#include "infra/async/task_group.h"

namespace vq_core::agent_system {

using vq_infra::async::TaskHandle;

// What a cancellation interrupted.
struct CancellationResult {
  std::vector<std::string> interrupted_tools;  // call ids, in result order
  std::vector<tools::ToolResult> partial_results;
  std::string reason;
  std::size_t total_interrupted = 0;
  bool partial_results_available = false;
};

struct AgentEntityConfig {
  std::optional<std::string> chat_id;
  bool use_native_tool_calls = true;
  // The request's agent name and user: who the agent's answers are shown as from.
  std::string agent_name;
  std::string human_user_id;
  // After a batch the planning agent asks itself for a post-execution review.
  bool enable_post_execution = false;
  // The request's status_update_for_debug_plan / status_update_for_debug_tools.
  bool debug_plan_updates = false;
  bool debug_tool_updates = false;
  // How often a running tool call is reported as still running.
  std::chrono::milliseconds tool_heartbeat_period = std::chrono::seconds(5);
};

// State every handle of one planning agent shares.
struct AgentEntityState {
  std::atomic<bool> is_running{false};
  // Set when a cancellation starts; also the compaction's and its heartbeat's stop flag.
  std::shared_ptr<std::atomic<bool>> is_cancelled = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> suppress_messages{false};
  // Every waiter is woken when a cancellation starts.
  std::shared_ptr<vq_infra::async::Notifier> cancel_notify = std::make_shared<vq_infra::async::Notifier>();
  vq_infra::async::AsyncMutex cancel_lock;

  // Held only to read or swap the slots below, never across a suspension.
  std::mutex tasks_mutex;
  std::optional<TaskHandle> planning_task;
  std::vector<TaskHandle> heartbeat_tasks;
  std::vector<TaskHandle> execution_tasks;
  std::optional<std::vector<conversation::ToolCall>> current_tool_calls;
  // Set while a cancellation holds the planning and execution slots.
  std::atomic<bool> cancelling{false};
};

struct AgentEntityParts {
  std::string name = std::string(kAgentName);
  AgentEntityConfig config;
  std::shared_ptr<MessageQueue> queue;
  std::shared_ptr<conversation::ConversationMemory> memory;
  std::shared_ptr<tools::ToolExecutor> executor;
  CompactorServices compactor;  // the planner-side services compaction needs
};

class AgentEntity {
 public:
  explicit AgentEntity(AgentEntityParts parts);

  // A copy is a second handle on the same agent, for a task it starts: two
  // pointers, as a held session's tasks each keep one.
  AgentEntity(const AgentEntity& other) = default;
  AgentEntity& operator=(const AgentEntity&) = delete;
  AgentEntity clone_handle() const { return AgentEntity(*this); }

  // Whether planning, tool calls or execution tasks are still busy; never
  // waits (a slot held by a cancellation counts as busy).
  bool check_active_work() const;

  // Sends from this agent unless a cancellation is suppressing its output.
  std::expected<void, std::string> send_to(const std::string& target, const std::string& message_type, Json data,
                                           MessagePriority priority = MessagePriority::Normal) const;

  // Stops the planning task, heartbeats, tool executions and execution tasks,
  // records what was cut short, tells the user, and clears `is_running`.
  boost::asio::awaitable<CancellationResult> cancel(std::string reason, std::optional<std::string> cancel_id,
                                                    bool add_to_history) const;

  // Starts `task` in the system's group as the planning task / a managed
  // execution task / the heartbeats of a batch, keeping its handle.
  TaskHandle start_planning_task(boost::asio::awaitable<void> task) const;
  TaskHandle start_execution_task(boost::asio::awaitable<void> task) const;
  void start_tool_heartbeats(std::vector<HeartbeatCall> calls, Timestamp batch_start) const;
  // Cancels the batch's heartbeats (the batch has ended).
  void stop_tool_heartbeats() const;

  const std::string& name() const { return fixed_->name; }
  const AgentEntityConfig& config() const { return fixed_->config; }
  AgentEntityState& state() const { return *state_; }
  const std::shared_ptr<AgentEntityState>& shared_state() const { return state_; }
  const std::shared_ptr<MessageQueue>& queue() const { return fixed_->queue; }
  const std::shared_ptr<conversation::ConversationMemory>& memory() const { return fixed_->memory; }
  const std::shared_ptr<tools::ToolExecutor>& executor() const { return fixed_->executor; }
  const ContextCompactor& compactor() const { return fixed_->compactor; }

 private:
  // What every handle of one agent reads and none changes.
  struct Fixed {
    std::string name;
    AgentEntityConfig config;
    std::shared_ptr<MessageQueue> queue;
    std::shared_ptr<conversation::ConversationMemory> memory;
    std::shared_ptr<tools::ToolExecutor> executor;
    ContextCompactor compactor;
  };
  std::shared_ptr<const Fixed> fixed_;
  std::shared_ptr<AgentEntityState> state_;
};

// The user-facing messages of a cancellation (data objects).
Json execution_interrupting_data();
Json tool_interrupted_data(const conversation::ToolCall& call, const tools::ToolResult& result,
                           const std::optional<std::string>& cancel_id);
Json execution_cancelled_data(const std::string& reason, bool partial_results_available);
Json cancellation_complete_data(const std::vector<std::string>& interrupted_tools,
                                const std::optional<std::string>& cancel_id);

}  // namespace vq_core::agent_system
