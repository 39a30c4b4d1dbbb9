#pragma once
// The planning agent's workings, shared by its source files: the state every
// handle of one agent shares beyond the runtime's, and the operations of the
// main loop, dispatch, planning cycle, tool batches, outcomes and interrupts.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/agent_system/agent_entity.h"
#include "core/agent_system/planning_agent.h"
#include "infra/async/semaphore.h"
#include "infra/request_timer/request_timer.h"

namespace vq_core::agent_system {

using Status = std::expected<void, std::string>;

inline constexpr std::size_t kHandlerPermits = 15;
inline constexpr std::uint32_t kRetryLimit = 3;

struct PlanningState {
  explicit PlanningState(PlanningAgentServices s) : services(std::move(s)) {}
  PlanningAgentServices services;
  vq_infra::async::AsyncSemaphore handler_permits{kHandlerPermits};
  std::atomic<std::uint64_t> message_count{0};
  std::atomic<std::uint32_t> parse_retry_count{0};
  std::atomic<std::uint32_t> model_fallback_count{0};

  // Held only for one read or write, never across a suspension.
  mutable std::mutex mutex;
  std::optional<AsyncQueue> inbox;               // guarded by mutex
  std::optional<TaskHandle> task_handle;         // guarded by mutex
  std::vector<std::string> tried_models;         // guarded by mutex
  std::optional<Json> current_context;           // guarded by mutex
};

// One handle on a planning agent; copies share everything but the embedded
// runtime handle's compactor.
class PlanningAgent {
 public:
  PlanningAgent(AgentEntity entity, std::shared_ptr<PlanningState> state)
      : entity_(std::move(entity)), state_(std::move(state)) {}
  PlanningAgent clone_handle() const { return PlanningAgent(entity_.clone_handle(), state_); }

  // History, conversation row, inbox, main loop; never fails.
  boost::asio::awaitable<void> start() const;
  boost::asio::awaitable<void> run() const;

  // One message under a handler permit; failures end the turn for the user.
  boost::asio::awaitable<void> handle_error(AgentMessage message) const;
  boost::asio::awaitable<Status> handle_message(AgentMessage message) const;
  boost::asio::awaitable<Status> cancel_for_new_request(AgentMessage message) const;

  boost::asio::awaitable<Status> planning_cycle(std::optional<Json> context) const;
  // Starts the batch unless a cancellation came after the turn began
  // (`turn_generation`: the cancel notifier's generation at its start).
  boost::asio::awaitable<Status> start_tool_execution(std::vector<conversation::ToolCall> calls, bool auto_feedback,
                                                      bool parallel, std::uint64_t turn_generation) const;
  boost::asio::awaitable<Status> handle_planning_outcome(planners::PlanningDecision outcome,
                                                         std::optional<Json> context,
                                                         std::uint64_t turn_generation) const;
  boost::asio::awaitable<Status> handle_model_unavailable(planners::PlanningDecision outcome,
                                                          std::optional<Json> context) const;

  Status send_to(const std::string& target, const std::string& message_type, Json data,
                 MessagePriority priority = MessagePriority::Normal) const;
  void send_status_update(const std::string& update_type, Json content) const;
  Status send_end_conversation() const;
  Status send_error_to_user(const std::string& text) const;
  void forward_streaming(Json value) const;
  boost::asio::awaitable<void> fix_trailing_tool_results() const;
  boost::asio::awaitable<Status> add_planning_decision(conversation::PlanningDecision decision) const;

  std::string current_model() const;
  std::optional<Json> current_context() const;
  void reset_retry_state() const;

  const AgentEntity& entity() const { return entity_; }
  PlanningState& state() const { return *state_; }
  const std::shared_ptr<conversation::ConversationMemory>& memory() const { return entity_.memory(); }
  const std::shared_ptr<tools::ToolExecutor>& executor() const { return entity_.executor(); }
  const PlanningAgentServices& services() const { return state_->services; }
  // The chat id, or `none` when the configuration has none.
  std::string chat_id_or(const char* none) const;

 private:
  // The batch's task, which owns its handle on the agent.
  static boost::asio::awaitable<void> batch_task(PlanningAgent self, std::vector<conversation::ToolCall> calls,
                                                 bool auto_feedback, bool parallel, std::uint64_t cancel_generation);
  boost::asio::awaitable<void> execute_tools_background(std::vector<conversation::ToolCall> calls, bool auto_feedback,
                                                        bool parallel, std::uint64_t cancel_generation) const;
  boost::asio::awaitable<std::vector<tools::ToolResult>> run_calls(const std::vector<conversation::ToolCall>& calls,
                                                                   bool parallel, std::uint64_t cancel_generation) const;
  // Shows, records and hands on the decision a planning cycle got.
  boost::asio::awaitable<Status> present_decision(planners::PlanningDecision outcome, std::optional<Json> context,
                                                  vq_infra::request_timer::RequestTimer timer,
                                                  std::uint64_t turn_generation) const;
  boost::asio::awaitable<Status> recover_parse_error(planners::PlanningDecision outcome,
                                                     std::optional<Json> context) const;
  Status send_retry(const std::string& text, const char* marker, MessagePriority priority,
                    std::optional<Json> base) const;

  AgentEntity entity_;
  std::shared_ptr<PlanningState> state_;
};

// The "status_update" data of an update type and its content.
Json status_update_data(const std::string& update_type, Json content);
// The operation summary as a JSON object of booleans.
Json operation_summary_json(const tools::ToolExecutor* executor);
// The "end_conversation" data closing a turn.
Json end_conversation_data(const tools::ToolExecutor* executor);
// The feedback text that tells the model why its answer could not be used.
std::string parse_error_feedback(const planners::PlanningDecision& outcome, bool planner_native);
// The first `max` bytes of `text`, cut back to a character boundary.
std::string cut_bytes(std::string_view text, std::size_t max);

inline constexpr const char* kEntityTarget = "vq_core::agent_system::agent_entity";

}  // namespace vq_core::agent_system
