/*
 * Builds and drives one request's agent system. create picks the agent from the configured engine
 * and wires it to a shared message queue. start and cancel hop onto the system's strand and do
 * their work there. start brings things up in the order queue, agent, user, monitor. shutdown
 * first stops the agent, then the monitor, queue and user, then the agent's tool calls, and
 * finally drains the task group; the destructor does a shorter, non-waiting version of the same.
 */
#include "core/agent_system/autosystem.h"

#include "infra/async/call_on.h"
#include "infra/async/serial.h"
#include "infra/log/log.h"

namespace vq_core::agent_system {
namespace {
namespace asio = boost::asio;
constexpr const char* kTarget = "vq_core::agent_system::autosystem";

// Elapsed milliseconds since a steady-clock point, truncated toward zero, so 1.9 ms reads as 1;
// used only for latency logs.
std::int64_t whole_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}
}  // namespace

// Members are initialised in declaration order, which this list follows: tasks_ names its group
// from config_.agent_id, so config_ must already be moved in, and queue_ needs both strand_ and
// tasks_.
AutoSystem::AutoSystem(const asio::any_io_executor& ex, AutoSystemConfig config, OutputCallback output)
    : config_(std::move(config)),
      strand_(vq_infra::async::serial_executor(ex)),
      tasks_(vq_infra::async::TaskGroup::create("agent_system:" + config_.agent_id)),
      queue_(MessageQueue::create(strand_, tasks_)),
      user_(queue_, std::move(output)) {}

std::shared_ptr<AutoSystem> AutoSystem::create(const asio::any_io_executor& ex, AutoSystemConfig config,
                                               OutputCallback output, PlanningAgentSetup planning,
                                               ClaudeAgentSetup claude) {
  const auto started = std::chrono::steady_clock::now();
  // The constructor is private, so make_shared cannot reach it; the object is built with new and
  // adopted by the shared_ptr.
  std::shared_ptr<AutoSystem> system(new AutoSystem(ex, std::move(config), std::move(output)));
  const auto& cfg = system->config_;
  // Only the exact text "ClaudeAgent" selects the Claude entity; any other engine falls through to
  // the planning agent, with a warning unless it is "TovrinAgent".
  if (cfg.agent_engine == "ClaudeAgent") {
    VQ_INFO(kTarget, "AutoSystem: creating ClaudeAgentEntity (engine=ClaudeAgent, type={})", cfg.agent_type);
    system->claude_.emplace(system->queue_, std::move(claude.config), std::move(claude.loop));
  } else {
    if (cfg.agent_engine != "TovrinAgent")
      VQ_WARN(kTarget, "Unknown agent_engine: '{}'. Expected 'TovrinAgent' or 'ClaudeAgent'.", cfg.agent_engine);
    VQ_INFO(kTarget, "AutoSystem: creating AgentEntity (engine=TovrinAgent, type={})", cfg.agent_type);
    // The planning parts arrive without a queue; it is filled in here so the agent publishes and
    // subscribes on this system's queue.
    planning.parts.queue = system->queue_;
    system->planning_.emplace(std::move(planning.parts));
    // Kept for start: the planning agent's start is a separate, fallible step run later on the
    // strand.
    system->planning_start_ = std::move(planning.start);
  }
  VQ_INFO(kTarget, "AutoSystem initialized for {} ({}) [init_latency={}ms]", cfg.agent_type, cfg.agent_id,
          whole_ms(started));
  return system;
}

AutoSystem::~AutoSystem() {
  VQ_DEBUG(kTarget, "AutoSystem dropped");
  // Without a shutdown, nothing awaits the tasks, but none is left to run on.
  queue_->close();
  user_.stop();
  if (planning_ && planning_->executor()) planning_->executor()->close();
  // Terminal cancellation is emitted only when tasks remain; with none live nothing is signalled.
  if (tasks_->live() > 0) tasks_->emit(asio::cancellation_type::terminal);
}

// Callers from other threads (the HTTP loops) cross into the system here: its
// entities, timers and parallel groups all live on the system's strand.
asio::awaitable<std::expected<void, std::string>> AutoSystem::start() {
  // The awaitable is created here but does not run until call_on resumes it on the strand, so
  // every step of start_on_strand touches the entities from the strand.
  auto op = start_on_strand();
  co_return co_await vq_infra::async::call_on(strand_, std::move(op));
}

asio::awaitable<CancellationResult> AutoSystem::cancel(std::string reason, std::optional<std::string> cancel_id,
                                                       bool add_to_history) {
  auto op = cancel_on_strand(std::move(reason), std::move(cancel_id), add_to_history);
  co_return co_await vq_infra::async::call_on(strand_, std::move(op));
}

asio::awaitable<std::expected<void, std::string>> AutoSystem::start_on_strand() {
  VQ_INFO(kTarget, "AutoSystem.start() called");
  // A second start returns success without restarting anything; the flag is stored before the
  // first suspension, so a repeated call on the strand sees it.
  if (is_running_.load()) {
    VQ_WARN(kTarget, "System already running");
    co_return std::expected<void, std::string>{};
  }
  const auto started = std::chrono::steady_clock::now();
  is_running_.store(true);
  {
    std::lock_guard lock(start_time_mutex_);
    start_time_ = utc_now();
  }
  VQ_INFO(kTarget, "AutoSystem: flags set, starting message queue...");
  queue_->start();
  VQ_INFO(kTarget, "AutoSystem: message queue started, starting agent...");
  if (planning_) {
    if (planning_start_) {
      // The start callback receives a cloned handle rather than the stored entity, so planning_
      // stays in place for cancel and shutdown.
      AgentEntity handle = planning_->clone_handle();
      auto started_agent = co_await planning_start_(std::move(handle));
      // On failure the user entity and the monitor are never started, and the error goes back to
      // the caller.
      if (!started_agent) co_return std::unexpected(started_agent.error());
    }
  } else if (claude_) {
    claude_->start();
  }
  VQ_INFO(kTarget, "AutoSystem: agent started, starting user...");
  user_.start();
  VQ_INFO(kTarget, "AutoSystem: user started");
  if (sysmonitor_) {
    VQ_INFO(kTarget, "AutoSystem: starting sysmonitor...");
    sysmonitor_->start();
    VQ_INFO(kTarget, "AutoSystem: sysmonitor started");
  }
  VQ_INFO(kTarget, "AutoSystem started - all entities running [start_latency={}ms]", whole_ms(started));
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> AutoSystem::send_user_request(const Json& request) {
  std::string message_type = "user_request";
  Json data = request;
  // Example: {"message_type":"ping","data":{"x":1}} sends {"x":1} as "ping". An object without
  // "data" is sent whole, and a non-object request such as a bare string is sent whole as
  // "user_request". A non-string message_type is ignored.
  if (request.is_object()) {
    if (auto it = request.find("message_type"); it != request.end() && it->is_string())
      message_type = it->get<std::string>();
    if (auto it = request.find("data"); it != request.end()) data = *it;
  }
  return user_.send_message(std::string(kAgentName), message_type, std::move(data));
}

bool AutoSystem::is_agent_running() const {
  if (planning_) return planning_->state().is_running.load();
  if (claude_) return claude_->is_running();
  // Reached only with neither entity built, which create never leaves.
  return false;
}

asio::awaitable<CancellationResult> AutoSystem::cancel_on_strand(std::string reason,
                                                                std::optional<std::string> cancel_id,
                                                                bool add_to_history) {
  if (planning_) {
    auto& lock = planning_->state().cancel_lock;
    // The cancel lock serialises planning cancels; the Unlock guard releases it on every exit from
    // the coroutine, including an exception thrown by the cancel.
    co_await lock.lock();
    struct Unlock {
      vq_infra::async::AsyncMutex& lock;
      ~Unlock() { lock.unlock(); }
    } unlock{lock};
    co_return co_await planning_->cancel(std::move(reason), std::move(cancel_id), add_to_history);
  }
  // The Claude entity takes only the reason; cancel_id and add_to_history do not reach it.
  if (claude_) co_return co_await claude_->cancel(std::move(reason));
  // Without an agent, the result carries only the reason.
  CancellationResult empty;
  empty.reason = std::move(reason);
  co_return empty;
}

asio::awaitable<void> AutoSystem::shutdown(std::chrono::milliseconds grace) {
  // exchange lets only the first caller run the teardown; a later caller just waits, for up to a
  // day, until the group has no running tasks.
  if (shut_down_.exchange(true)) {
    co_await tasks_->wait_idle(std::chrono::hours(24));
    co_return;
  }
  if (planning_) {
    // Clearing the flag and waking the agent's inbox lets the planning main loop notice and return
    // instead of waiting for a message.
    planning_->state().is_running.store(false);
    queue_->wake(planning_->name());  // its main loop ends now
  }
  if (claude_) co_await claude_->stop();
  // What is already queued still reaches the user: sent messages are in the
  // inboxes already, and the user entity drains its own.
  if (sysmonitor_) sysmonitor_->stop();
  queue_->close();
  user_.stop();
  // The tool calls the agent started run as tasks of their own, outside the
  // group: each is aborted and awaited here, so none runs on after the
  // system (a batch that stopped waiting for a call does not stop the call).
  if (planning_ && planning_->executor()) co_await planning_->executor()->shutdown();
  // Runs last, after every entity has been told to stop, so the grace period is spent on tasks
  // that are already winding down.
  co_await tasks_->shutdown(grace);
  VQ_DEBUG(kTarget, "AutoSystem shut down: {} tasks started, {} live", tasks_->started(), tasks_->live());
}

}  // namespace vq_core::agent_system
