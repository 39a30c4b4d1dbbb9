#pragma once
// The runtime's share of the Claude Code agent entity: its shared flags and
// slots, its start (subscribe, then run the entity's loop as a task of the
// system), and its cancel (interrupt the running turn, give it up to 5
// seconds to deliver its result, then stop the entity). The turn handling
// itself is the loop the Claude Code agent provides.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/agent_system/agent_entity.h"
#include "core/agent_system/message_queue.h"
#include "infra/async/notifier.h"
#include "infra/async/task_group.h"

namespace vq_core::agent_system {

// The running turn's Claude Code client, as far as cancelling uses it.
class ClaudeTurnClient {
 public:
  virtual ~ClaudeTurnClient() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> interrupt() = 0;
};

struct ClaudeAgentState {
  std::atomic<bool> is_running{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> is_interrupted{false};
  // Signalled once by the loop when a turn's result arrives while interrupted.
  vq_infra::async::Notifier result_notify;
  vq_infra::async::AsyncMutex client_lock;
  std::shared_ptr<ClaudeTurnClient> client;  // guarded by client_lock
  std::mutex task_mutex;
  std::optional<vq_infra::async::TaskHandle> task;  // guarded by task_mutex
  std::optional<AsyncQueue> inbox;                  // guarded by task_mutex
};

class ClaudeAgentEntity;
// The entity's loop: handles the inbox's messages until it ends.
using ClaudeAgentLoop = std::function<boost::asio::awaitable<void>(ClaudeAgentEntity, AsyncQueue)>;

class ClaudeAgentEntity {
 public:
  ClaudeAgentEntity(std::shared_ptr<MessageQueue> queue, Json config, ClaudeAgentLoop loop,
                    std::string name = std::string(kAgentName));

  // Subscribes and starts the loop; warns and does nothing when running.
  void start() const;
  // Interrupts the turn, waits for its result at most `result_wait`, stops.
  boost::asio::awaitable<CancellationResult> cancel(std::string reason) const;
  // Ends the entity: client released, loop cancelled, name unsubscribed.
  boost::asio::awaitable<void> stop() const;

  // For the loop: the running turn's client, and the interrupted-result signal.
  boost::asio::awaitable<void> set_client(std::shared_ptr<ClaudeTurnClient> client) const;
  void notify_result_if_interrupted() const;

  bool is_running() const { return state_->is_running.load(); }
  const std::string& name() const { return name_; }
  const Json& config() const { return *config_; }
  ClaudeAgentState& state() const { return *state_; }
  const std::shared_ptr<MessageQueue>& queue() const { return queue_; }

  std::chrono::milliseconds result_wait = std::chrono::seconds(5);

 private:
  std::string name_;
  std::shared_ptr<MessageQueue> queue_;
  std::shared_ptr<const Json> config_;
  ClaudeAgentLoop loop_;
  std::shared_ptr<ClaudeAgentState> state_;
};

}  // namespace vq_core::agent_system
