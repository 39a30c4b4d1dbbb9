#pragma once
// The agent sessions this server instance runs, one per connection id, and
// the event streams it serves. A session owns its agent system, its output
// queue and its two signal subscriptions; ending it stops all of them, so nothing
// of a finished, superseded or abandoned connection stays behind.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/agent_system/autosystem.h"
#include "infra/async/task_group.h"
#include "server/cancellation/manager.h"
#include "server/queue/queue_manager.h"

namespace vq_server::api::agent_sse {

namespace asio = boost::asio;

// The reason of the takeover with which a request that replaced another
// instance's registration of the connection stops the session running there.
// The takeover is known by the registration it names, never by this text: a
// client's cancel with this reason is a cancel.
inline constexpr const char* kSupersededReason = "superseded";

class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  AgentSession(std::string connection_id, std::shared_ptr<queue::ConnectionQueue> queue);

  const std::string& connection_id() const { return connection_id_; }
  const std::shared_ptr<queue::ConnectionQueue>& queue() const { return queue_; }
  const std::shared_ptr<vq_core::agent_system::AutoSystem>& system() const { return system_; }
  void set_system(std::shared_ptr<vq_core::agent_system::AutoSystem> system) { system_ = std::move(system); }
  // The queue registration this session made (set before it listens).
  const std::string& registration() const { return registration_; }
  void set_registration(std::string registration) { registration_ = std::move(registration); }

  // Subscribes to the connection's cancels, the takeovers of this
  // registration and the closes of its streams, and listens. A subscription
  // that fails is logged and the session goes on without it; the closes of
  // this instance's own streams then reach it directly.
  asio::awaitable<void> subscribe(const asio::any_io_executor& ex);
  // Listens on subscriptions that are already in place (null: none); the
  // session keeps them.
  void listen(const asio::any_io_executor& ex, std::unique_ptr<cancellation::SignalSubscription> cancel,
              std::unique_ptr<cancellation::SignalSubscription> closed);
  // What ended a session while its request was still starting the agent
  // system: such signals wait for the request, which acts on them once the
  // start is done (a stop in the middle of a start would race it).
  enum class Interruption { None, Takeover, Lost };
  // Called by the request once the agent system has started: what came
  // meanwhile. Later signals are acted on as they come.
  Interruption started();

  // Whether the connection's metadata still names this registration. Asked
  // once the subscriptions are in place: a newer registration made before
  // then published its takeover too early to be heard here. A metadata
  // store that cannot answer leaves the session be.
  asio::awaitable<bool> still_registered() const;

  // The connection-closed handling: cancel the agent if it runs, wait 300 ms,
  // remove this session's queue and metadata, then end the session. The
  // cancel is not written to the chat's history: the client only left.
  asio::awaitable<void> on_connection_closed();
  // A signal subscription was lost (its Redis connection ended): nothing
  // could stop this agent any more, so it stops now, as on a close.
  asio::awaitable<void> on_signals_lost();
  // A newer request took the connection: stop this agent and end its stream.
  asio::awaitable<void> supersede();
  // Drops the subscriptions, stops their tasks and the agent system and
  // closes this instance's hold on the queue; once. What other instances
  // share (metadata, a Redis stream) goes with the unregistering.
  asio::awaitable<void> end();
  bool ended() const { return ended_.load(); }
  // Removes this session's registration (only it) from the queue manager.
  asio::awaitable<void> unregister();
  // A client that never opens the stream: once `limit` has passed with no
  // stream of the connection open anywhere, the connection counts as closed.
  void close_unless_streamed(const asio::any_io_executor& ex, std::chrono::milliseconds limit);

  // The connection-closed subscription could not be made, or ended without
  // a signal (its Redis connection dropped): this instance must act on its
  // own client's departure, once.
  bool take_closed_unheard() { return closed_unheard_.exchange(false); }
  void mark_closed_unheard() { closed_unheard_ = true; }

 private:
  using Json = vq_infra::json::Json;
  void cancel_signalled(const asio::any_io_executor& ex, std::optional<Json> signal);
  void closed_signalled(const asio::any_io_executor& ex, std::optional<Json> signal);
  void signals_lost(const asio::any_io_executor& ex);
  // True when `what` must wait for `started` (and is kept for it).
  bool defer(Interruption what);
  void drop(std::unique_ptr<cancellation::SignalSubscription>& subscription);
  // Stops the agent (with `reason`; `cause` for the log) if it runs, waits
  // for what it says while stopping to reach the queue, unregisters and
  // ends; once.
  asio::awaitable<void> release(const char* reason, const char* cause);

  std::string connection_id_;
  std::shared_ptr<queue::ConnectionQueue> queue_;
  std::shared_ptr<vq_core::agent_system::AutoSystem> system_;
  std::string registration_;
  // The tasks a signal starts (a cancel of the agent).
  std::shared_ptr<vq_infra::async::TaskGroup> listeners_;
  std::mutex subscriptions_mutex_;  // also guards unstreamed_timer_
  std::unique_ptr<asio::steady_timer> unstreamed_timer_;
  std::unique_ptr<cancellation::SignalSubscription> cancel_subscription_;  // guarded by subscriptions_mutex_
  std::unique_ptr<cancellation::SignalSubscription> closed_subscription_;  // guarded by subscriptions_mutex_
  std::atomic<bool> ended_{false};
  std::atomic<bool> releasing_{false};
  std::atomic<bool> closed_unheard_{false};
  std::mutex start_mutex_;
  bool started_ = false;                          // guarded by start_mutex_
  Interruption early_ = Interruption::None;  // guarded by start_mutex_
};

class SessionRegistry {
 public:
  static SessionRegistry& global();

  std::shared_ptr<AgentSession> find(const std::string& connection_id) const;
  // A session that has ended already (a signal came while it started) is not added.
  void add(const std::shared_ptr<AgentSession>& session);
  void remove(const AgentSession& session);
  std::size_t sessions() const;
  // Ends every session this instance runs (server shutdown).
  asio::awaitable<void> end_all();

  void stream_opened(const std::string& connection_id);
  void stream_closed(const std::string& connection_id);
  std::size_t streams(const std::string& connection_id) const;
  // Streams of the connection open on this instance or, with Redis, on any.
  asio::awaitable<std::size_t> streams_anywhere(const std::string& connection_id) const;

  // Session teardown and stream clean-up tasks, which nobody awaits.
  vq_infra::async::TaskGroup& background() { return *background_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<AgentSession>> sessions_;  // guarded by mutex_
  std::map<std::string, std::size_t> streams_;                     // guarded by mutex_
  std::shared_ptr<vq_infra::async::TaskGroup> background_ = vq_infra::async::TaskGroup::create("agent_sessions");
};

}  // namespace vq_server::api::agent_sse
