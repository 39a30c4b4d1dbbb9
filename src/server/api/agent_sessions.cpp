#include "server/api/agent_sessions.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/log/log.h"
#include "infra/platform/memory_trim.h"

namespace vq_server::api::agent_sse {

namespace {

constexpr const char* kTarget = "vq_server::api::agent_sse";
constexpr auto kCleanupDelay = std::chrono::milliseconds(300);
constexpr auto kShutdownGrace = std::chrono::seconds(2);

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A cancel signal: the agent is cancelled with the signal's reason and id.
asio::awaitable<void> cancel_agent(std::shared_ptr<vq_core::agent_system::AutoSystem> system,
                                   cancellation::CancelContext context) {
  VQ_INFO(kTarget, "Cancellation callback triggered: {}", context.connection_id);
  auto summary = co_await system->cancel(context.reason, context.cancel_id, true);
  VQ_INFO(kTarget, "Agent cancelled: interrupted_tools={}", summary.total_interrupted);
}

asio::awaitable<void> handle_connection_closed(std::shared_ptr<AgentSession> session) {
  co_await session->on_connection_closed();
}

asio::awaitable<void> handle_supersede(std::shared_ptr<AgentSession> session) { co_await session->supersede(); }

asio::awaitable<void> handle_signals_lost(std::shared_ptr<AgentSession> session) { co_await session->on_signals_lost(); }

asio::awaitable<void> close_if_unstreamed(std::shared_ptr<AgentSession> session, std::chrono::milliseconds limit) {
  // Awaited on a line of its own: GCC 12 miscompiles a co_await compared in an
  // if condition, and the coroutine crashes when it resumes.
  const std::size_t open_anywhere = co_await SessionRegistry::global().streams_anywhere(session->connection_id());
  if (open_anywhere > 0) co_return;
  VQ_INFO(kTarget, "No stream of {} is open {} ms after the request: closing the connection",
          session->connection_id(), limit.count());
  // The handling ends the session, so it is not one of the session's own tasks.
  auto ex = co_await asio::this_coro::executor;
  SessionRegistry::global().background().spawn(ex, handle_connection_closed(std::move(session)));
}

}  // namespace

AgentSession::AgentSession(std::string connection_id, std::shared_ptr<queue::ConnectionQueue> queue)
    : connection_id_(std::move(connection_id)),
      queue_(std::move(queue)),
      listeners_(vq_infra::async::TaskGroup::create("listeners:" + connection_id_)) {}

asio::awaitable<void> AgentSession::subscribe(const asio::any_io_executor& ex) {
  auto& signals = cancellation::CancellationManager::global();
  // Both hear only what concerns this registration: the takeover of an
  // earlier one, or a late close of the request this one replaced, must
  // not end it.
  auto cancel = co_await signals.subscribe(cancellation::SignalKind::Cancel, connection_id_, registration_);
  if (!cancel) VQ_ERROR(kTarget, "Cancellation subscription error: {}", cancel.error());
  auto closed = co_await signals.subscribe(cancellation::SignalKind::ConnectionClosed, connection_id_, registration_);
  if (!closed) {
    VQ_ERROR(kTarget, "Connection_closed subscription error: {}", closed.error());
    mark_closed_unheard();
  }
  listen(ex, cancel ? std::move(*cancel) : nullptr, closed ? std::move(*closed) : nullptr);
}

void AgentSession::listen(const asio::any_io_executor& ex, std::unique_ptr<cancellation::SignalSubscription> cancel,
                          std::unique_ptr<cancellation::SignalSubscription> closed) {
  // The subscriptions call back when a signal comes: a session waiting for
  // its signals holds no task for them.
  auto weak = weak_from_this();
  VQ_INFO(kTarget, "Setting up cancellation subscription...");
  if (cancel)
    cancel->on_signal(ex, [weak, ex](std::optional<Json> signal) {
      if (auto session = weak.lock()) session->cancel_signalled(ex, std::move(signal));
    });
  VQ_INFO(kTarget, "Cancellation subscription spawned");
  VQ_INFO(kTarget, "Setting up connection_closed subscription...");
  if (closed)
    closed->on_signal(ex, [weak, ex](std::optional<Json> signal) {
      if (auto session = weak.lock()) session->closed_signalled(ex, std::move(signal));
    });
  VQ_INFO(kTarget, "Connection_closed subscription spawned");
  std::lock_guard lock(subscriptions_mutex_);
  cancel_subscription_ = std::move(cancel);
  closed_subscription_ = std::move(closed);
}

asio::awaitable<bool> AgentSession::still_registered() const {
  auto metadata = co_await queue::QueueManager::global().get_metadata(connection_id_);
  if (!metadata) {
    VQ_WARN(kTarget, "Could not check the registration of {}: {}", connection_id_, metadata.error());
    co_return true;
  }
  co_return *metadata && queue::registration_of(**metadata) == registration_;
}

// A subscription delivers at most one signal: it is dropped once it has.
void AgentSession::drop(std::unique_ptr<cancellation::SignalSubscription>& subscription) {
  std::unique_ptr<cancellation::SignalSubscription> dropped;  // let go of after the lock
  std::lock_guard lock(subscriptions_mutex_);
  dropped = std::move(subscription);
}

void AgentSession::cancel_signalled(const asio::any_io_executor& ex, std::optional<Json> signal) {
  drop(cancel_subscription_);
  if (ended_) return;
  if (!signal) return signals_lost(ex);
  auto context = cancellation::CancelContext::from_json(*signal);
  if (!context) return;
  // Only the server's own takeover names a registration, and the
  // subscription hears only the one that names this session's.
  if (context->is_takeover() && context->registration == registration_) {
    // A newer request took the connection over; handled as a supersede here,
    // which ends the session: not one of its own tasks.
    if (!defer(Interruption::Takeover))
      SessionRegistry::global().background().spawn(ex, handle_supersede(shared_from_this()));
    return;
  }
  listeners_->spawn(ex, cancel_agent(system_, std::move(*context)));
}

void AgentSession::closed_signalled(const asio::any_io_executor& ex, std::optional<Json> signal) {
  drop(closed_subscription_);
  if (ended_) return;
  if (!signal) return signals_lost(ex);
  // The handling ends the session, so it is not one of the session's own tasks.
  SessionRegistry::global().background().spawn(ex, handle_connection_closed(shared_from_this()));
}

// Without a signal a subscription's connection ended: neither a cancel nor
// the close of a stream served elsewhere could reach this agent any more.
void AgentSession::signals_lost(const asio::any_io_executor& ex) {
  mark_closed_unheard();
  if (!defer(Interruption::Lost))
    SessionRegistry::global().background().spawn(ex, handle_signals_lost(shared_from_this()));
}

bool AgentSession::defer(Interruption what) {
  std::lock_guard lock(start_mutex_);
  if (started_) return false;
  // A lost subscription outweighs a takeover: both stop the agent, and the
  // loss says nothing more can reach it.
  if (what == Interruption::Lost || early_ == Interruption::None) early_ = what;
  return true;
}

AgentSession::Interruption AgentSession::started() {
  std::lock_guard lock(start_mutex_);
  started_ = true;
  return early_;
}

asio::awaitable<void> AgentSession::on_connection_closed() {
  VQ_INFO(kTarget, "Connection closed signal received: {}", connection_id_);
  co_await release("connection_closed", "connection closed");
}

asio::awaitable<void> AgentSession::on_signals_lost() {
  VQ_WARN(kTarget, "A signal subscription of {} was lost: stopping its agent", connection_id_);
  co_await release("connection_lost", "lost signals");
}

asio::awaitable<void> AgentSession::release(const char* reason, const char* cause) {
  if (releasing_.exchange(true)) co_return;
  const bool running = system_ && system_->is_agent_running();
  VQ_INFO(kTarget, "Agent running status: connection_id={}, running={}", connection_id_, running);
  if (system_ && system_->is_agent_running()) {
    VQ_INFO(kTarget, "Cancelling agent due to {}: {}", cause, connection_id_);
    co_await system_->cancel(reason, std::nullopt, false);
    co_await sleep_for(kCleanupDelay);
    VQ_INFO(kTarget, "Delayed 300ms before queue cleanup: {}", connection_id_);
  } else {
    VQ_INFO(kTarget, "Agent already stopped, no cancel needed: {}", connection_id_);
  }
  auto removed = co_await queue::QueueManager::global().unregister_queue(connection_id_, registration_);
  if (!removed)
    VQ_ERROR(kTarget, "Failed to unregister queue: {}", removed.error());
  else
    VQ_INFO(kTarget, "Queue unregistered after connection closed: {}", connection_id_);
  co_await end();
}

asio::awaitable<void> AgentSession::supersede() {
  if (ended_) co_return;
  VQ_INFO(kTarget, "A new request took over connection {}: stopping its running agent", connection_id_);
  // Let go of first: the old stream ends without taking anything more, and
  // its end publishes nothing that could reach the new request's listeners.
  co_await queue_->detach();
  // Not written to the history either: the chat goes on with the new request.
  if (system_ && system_->is_agent_running()) co_await system_->cancel("superseded", std::nullopt, false);
  co_await end();
  co_await unregister();
}

asio::awaitable<void> AgentSession::unregister() {
  auto removed = co_await queue::QueueManager::global().unregister_queue(connection_id_, registration_);
  if (!removed) VQ_ERROR(kTarget, "Failed to unregister queue: {}", removed.error());
}

void AgentSession::close_unless_streamed(const asio::any_io_executor& ex, std::chrono::milliseconds limit) {
  // Every session waits out the whole limit (15 minutes by default), most
  // with their stream long open: a timer with a plain handler costs far less
  // than a task. It holds the session only weakly; the end of the session
  // cancels it.
  std::lock_guard lock(subscriptions_mutex_);
  if (ended_) return;
  unstreamed_timer_ = std::make_unique<asio::steady_timer>(ex, limit);
  unstreamed_timer_->async_wait([weak = weak_from_this(), ex, limit](boost::system::error_code ec) {
    if (ec) return;
    if (auto session = weak.lock())
      SessionRegistry::global().background().spawn(ex, close_if_unstreamed(std::move(session), limit));
  });
}

asio::awaitable<void> AgentSession::end() {
  if (ended_.exchange(true)) co_return;
  SessionRegistry::global().remove(*this);
  drop(cancel_subscription_);
  drop(closed_subscription_);
  {
    // Under the lock that guarded its start: a timer is not to be touched
    // from two threads at once.
    std::lock_guard lock(subscriptions_mutex_);
    if (unstreamed_timer_) unstreamed_timer_->cancel();
  }
  listeners_->emit(asio::cancellation_type::terminal);
  co_await listeners_->wait_idle(std::chrono::seconds(5));
  if (system_) co_await system_->shutdown(kShutdownGrace);
  co_await queue_->detach();  // a stream still reading it ends
  // An agent's turn frees a lot at once, spread over the threads' arenas.
  vq_infra::platform::trim_allocator_soon(co_await asio::this_coro::executor);
}

SessionRegistry& SessionRegistry::global() {
  static SessionRegistry* registry = new SessionRegistry;
  return *registry;
}

std::shared_ptr<AgentSession> SessionRegistry::find(const std::string& connection_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(connection_id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionRegistry::add(const std::shared_ptr<AgentSession>& session) {
  std::lock_guard lock(mutex_);
  // Under the lock that `remove` takes after the session is marked ended.
  if (!session->ended()) sessions_[session->connection_id()] = session;
}

void SessionRegistry::remove(const AgentSession& session) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session.connection_id());
  if (it != sessions_.end() && it->second.get() == &session) sessions_.erase(it);
}

std::size_t SessionRegistry::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

asio::awaitable<void> SessionRegistry::end_all() {
  std::map<std::string, std::shared_ptr<AgentSession>> all;
  {
    std::lock_guard lock(mutex_);
    all = sessions_;
  }
  for (auto& [id, session] : all) {
    co_await session->end();
    co_await session->unregister();
  }
}

void SessionRegistry::stream_opened(const std::string& connection_id) {
  std::lock_guard lock(mutex_);
  ++streams_[connection_id];
}

void SessionRegistry::stream_closed(const std::string& connection_id) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(connection_id);
  if (it != streams_.end() && --it->second == 0) streams_.erase(it);
}

std::size_t SessionRegistry::streams(const std::string& connection_id) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(connection_id);
  return it == streams_.end() ? 0 : it->second;
}

asio::awaitable<std::size_t> SessionRegistry::streams_anywhere(const std::string& connection_id) const {
  if (auto here = streams(connection_id); here > 0) co_return here;
  auto& queues = queue::QueueManager::global();
  if (!queues.settings().redis_mode()) co_return 0;
  auto elsewhere = co_await queues.metadata_store().open_streams(connection_id);
  if (!elsewhere) {
    VQ_WARN(kTarget, "Could not count the open streams of {}: {}", connection_id, elsewhere.error());
    co_return 0;
  }
  co_return *elsewhere;
}

}  // namespace vq_server::api::agent_sse
