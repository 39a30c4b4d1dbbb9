#pragma once
// The agent system of one agent request: a message queue, exactly one agent
// entity (the planning agent or the Claude Code agent, named "agent") and
// the user entity ("user"), all running on one strand (or on a connection
// loop's one thread) as tasks of one task group. `shutdown` ends every task
// the system started and waits for the last one; dropping the system without
// it still cancels them.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/agent_system/agent_entity.h"
#include "core/agent_system/claude_agent_entity.h"
#include "core/agent_system/message_queue.h"
#include "core/agent_system/sysmonitor.h"
#include "core/agent_system/user_entity.h"
#include "infra/async/task_group.h"

namespace vq_core::agent_system {

struct AutoSystemConfig {
  std::string agent_id;
  std::string agent_type;
  std::string agent_engine;  // "TovrinAgent" or "ClaudeAgent"
};

// The planning agent: its parts (the system fills in the queue) and its
// start (history, conversation row, main loop), which may fail.
struct PlanningAgentSetup {
  AgentEntityParts parts;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(AgentEntity)> start;
};

struct ClaudeAgentSetup {
  Json config = Json::object();
  ClaudeAgentLoop loop;
};

class AutoSystem {
 public:
  // The engine text chooses the agent set-up that is used: "ClaudeAgent" the Claude
  // set-up, anything else the planning set-up.
  static std::shared_ptr<AutoSystem> create(const boost::asio::any_io_executor& ex, AutoSystemConfig config,
                                            OutputCallback output, PlanningAgentSetup planning,
                                            ClaudeAgentSetup claude = {});
  ~AutoSystem();
  AutoSystem(const AutoSystem&) = delete;
  AutoSystem& operator=(const AutoSystem&) = delete;

  // Router, agent, user; only the planning agent's start can fail. A second
  // call warns and succeeds.
  boost::asio::awaitable<std::expected<void, std::string>> start();
  // Sends the request's "data" (or the whole request) to the agent with the
  // request's "message_type" (default "user_request").
  std::expected<void, std::string> send_user_request(const Json& request);
  bool is_agent_running() const;
  // Stops the agent's work; never fails.
  boost::asio::awaitable<CancellationResult> cancel(std::string reason, std::optional<std::string> cancel_id,
                                                    bool add_to_history);
  // Delivers what is queued to the user, aborts the agent's tool calls and
  // waits for their end, then ends every task: cancellation that tasks may
  // handle, `grace` to finish, then terminal cancellation and a wait for the
  // last task. Safe to call twice.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

  std::size_t live_tasks() const { return tasks_->live(); }
  bool is_running() const { return is_running_.load(); }
  const std::shared_ptr<MessageQueue>& queue() const { return queue_; }
  const std::shared_ptr<vq_infra::async::TaskGroup>& tasks() const { return tasks_; }
  const std::optional<AgentEntity>& planning_agent() const { return planning_; }
  const std::optional<ClaudeAgentEntity>& claude_agent() const { return claude_; }
  UserEntity& user() { return user_; }
  // A monitor started after the user entity; the request path gives none.
  void set_sysmonitor(std::shared_ptr<SysMonitor> monitor) { sysmonitor_ = std::move(monitor); }

 private:
  AutoSystem(const boost::asio::any_io_executor& ex, AutoSystemConfig config, OutputCallback output);
  boost::asio::awaitable<std::expected<void, std::string>> start_on_strand();
  boost::asio::awaitable<CancellationResult> cancel_on_strand(std::string reason, std::optional<std::string> cancel_id,
                                                              bool add_to_history);

  AutoSystemConfig config_;
  // The given executor itself when it runs handlers one at a time already.
  boost::asio::any_io_executor strand_;
  std::shared_ptr<vq_infra::async::TaskGroup> tasks_;
  std::shared_ptr<MessageQueue> queue_;
  std::optional<AgentEntity> planning_;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(AgentEntity)> planning_start_;
  std::optional<ClaudeAgentEntity> claude_;
  UserEntity user_;
  std::shared_ptr<SysMonitor> sysmonitor_;
  std::atomic<bool> is_running_{false};
  std::atomic<bool> shut_down_{false};
  std::mutex start_time_mutex_;
  std::optional<Timestamp> start_time_;  // guarded by start_time_mutex_
};

}  // namespace vq_core::agent_system
