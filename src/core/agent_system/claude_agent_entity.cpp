/*
 * Runs the Claude agent entity's lifecycle around one shared state block. start subscribes the
 * entity's name and spawns the supplied loop, and the loop registers each turn's client through
 * set_client. cancel interrupts that client and waits for the loop's result signal. stop releases
 * the client, cancels the task, closes the inbox and unsubscribes. Copies of the entity share
 * state_, so the loop's copy and the system's copy see the same flags.
 */
#include "core/agent_system/claude_agent_entity.h"

#include "infra/log/log.h"

namespace vq_core::agent_system {
namespace {
namespace asio = boost::asio;
constexpr const char* kTarget = "vq_core::agent_system::claude_agent_entity";
}  // namespace

ClaudeAgentEntity::ClaudeAgentEntity(std::shared_ptr<MessageQueue> queue, Json config, ClaudeAgentLoop loop,
                                     std::string name)
    : name_(std::move(name)),
      queue_(std::move(queue)),
      config_(std::make_shared<const Json>(std::move(config))),
      loop_(std::move(loop)),
      state_(std::make_shared<ClaudeAgentState>()) {}

void ClaudeAgentEntity::start() const {
  if (state_->is_running.load()) {
    VQ_WARN(kTarget, "ClaudeAgentEntity already running");
    return;
  }
  // Subscribing before the loop is spawned means messages sent from now on land in the inbox the
  // loop reads.
  AsyncQueue inbox = queue_->subscribe(name_);
  state_->is_running.store(true);
  state_->stop_requested.store(false);
  state_->is_interrupted.store(false);
  std::optional<vq_infra::async::TaskHandle> handle;
  // With no loop there is no task, but the name stays subscribed until stop.
  if (loop_) handle = queue_->tasks().spawn(queue_->executor(), loop_(*this, inbox));
  {
    std::lock_guard lock(state_->task_mutex);
    state_->task = std::move(handle);
    state_->inbox = std::move(inbox);
  }
  VQ_INFO(kTarget, "ClaudeAgentEntity started");
}

asio::awaitable<void> ClaudeAgentEntity::set_client(std::shared_ptr<ClaudeTurnClient> client) const {
  co_await state_->client_lock.lock();
  state_->client = std::move(client);
  state_->client_lock.unlock();
}

void ClaudeAgentEntity::notify_result_if_interrupted() const {
  if (state_->is_interrupted.load()) state_->result_notify.notify_one();
}

asio::awaitable<CancellationResult> ClaudeAgentEntity::cancel(std::string reason) const {
  VQ_INFO(kTarget, "Cancelling ClaudeAgentEntity: {}", reason);
  // Set first so that a turn whose client is not registered yet interrupts itself as soon as it
  // registers.
  state_->is_interrupted.store(true);
  co_await state_->client_lock.lock();
  std::shared_ptr<ClaudeTurnClient> client = state_->client;
  if (client) {
    auto interrupted = co_await client->interrupt();
    if (!interrupted) VQ_WARN(kTarget, "Error interrupting Claude SDK client: {}", interrupted.error());
  }
  // Released before the wait: the loop calls set_client(nullptr) before it signals, and would
  // otherwise block on this lock until the wait timed out.
  state_->client_lock.unlock();
  const bool got_result = co_await state_->result_notify.wait(result_wait);
  if (got_result) {
    VQ_INFO(kTarget, "ResultMessage received after interrupt, session preserved");
  } else {
    VQ_WARN(kTarget, "Timed out waiting for ResultMessage after interrupt - session for this turn may be lost");
  }
  co_await stop();
  CancellationResult result;
  result.reason = std::move(reason);
  co_return result;
}

asio::awaitable<void> ClaudeAgentEntity::stop() const {
  // A second stop, or one that follows cancel, does nothing.
  if (!state_->is_running.load()) co_return;
  state_->stop_requested.store(true);
  state_->is_running.store(false);
  co_await state_->client_lock.lock();
  // Moved out under the lock but destroyed only after the lock is released.
  auto released = std::move(state_->client);  // its release ends the Claude Code process
  state_->client_lock.unlock();
  released.reset();
  state_->is_interrupted.store(false);
  std::optional<vq_infra::async::TaskHandle> task;
  std::optional<AsyncQueue> inbox;
  {
    std::lock_guard lock(state_->task_mutex);
    task = std::exchange(state_->task, std::nullopt);
    inbox = std::exchange(state_->inbox, std::nullopt);
  }
  // Either step ends the loop; closing the inbox makes a pending pop return empty.
  if (task) task->cancel();
  if (inbox) inbox->close();
  queue_->unsubscribe(name_);
  VQ_INFO(kTarget, "ClaudeAgentEntity stopped");
}

}  // namespace vq_core::agent_system
