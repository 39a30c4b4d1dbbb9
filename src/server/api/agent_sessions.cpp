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

asio::awaitable<void> cancel_listener(std::unique_ptr<cancellation::SignalSubscription> subscription,
                                      std::shared_ptr<vq_core::agent_system::AutoSystem> system) {
  auto signal = co_await subscription->wait();
  subscription.reset();
  if (!signal) co_return;
  auto context = cancellation::CancelContext::from_json(*signal);
  if (!context) co_return;
  VQ_INFO(kTarget, "Cancellation callback triggered: {}", context->connection_id);
  auto summary = co_await system->cancel(context->reason, context->cancel_id, true);
  VQ_INFO(kTarget, "Agent cancelled: interrupted_tools={}", summary.total_interrupted);
}

asio::awaitable<void> closed_listener(std::unique_ptr<cancellation::SignalSubscription> subscription,
                                      std::weak_ptr<AgentSession> weak) {
  auto signal = co_await subscription->wait();
  subscription.reset();
  if (!signal) {
    // Either end() stopped this listener (the session has then left the
    // registry) or the subscription's connection dropped.
    if (auto session = weak.lock()) session->mark_closed_unheard();
    co_return;
  }
  // The handling ends the session and with it this listener's group, so it
  // runs as a task of its own.
  if (auto session = weak.lock()) {
    auto ex = co_await asio::this_coro::executor;
    SessionRegistry::global().background().spawn(ex, [](std::shared_ptr<AgentSession> s) -> asio::awaitable<void> {
      co_await s->on_connection_closed();
    }(std::move(session)));
  }
}

}  // namespace

AgentSession::AgentSession(std::string connection_id, std::shared_ptr<queue::ConnectionQueue> queue)
    : connection_id_(std::move(connection_id)),
      queue_(std::move(queue)),
      listeners_(vq_infra::async::TaskGroup::create("listeners:" + connection_id_)) {}

void AgentSession::listen(const asio::any_io_executor& ex, std::unique_ptr<cancellation::SignalSubscription> cancel,
                          std::unique_ptr<cancellation::SignalSubscription> closed) {
  VQ_INFO(kTarget, "Setting up cancellation subscription...");
  listeners_->spawn(ex, cancel_listener(std::move(cancel), system_));
  VQ_INFO(kTarget, "Cancellation subscription spawned");
  VQ_INFO(kTarget, "Setting up connection_closed subscription...");
  listeners_->spawn(ex, closed_listener(std::move(closed), weak_from_this()));
  VQ_INFO(kTarget, "Connection_closed subscription spawned");
}

asio::awaitable<void> AgentSession::on_connection_closed() {
  VQ_INFO(kTarget, "Connection closed signal received: {}", connection_id_);
  const bool running = system_ && system_->is_agent_running();
  VQ_INFO(kTarget, "Agent running status: connection_id={}, running={}", connection_id_, running);
  if (system_ && system_->is_agent_running()) {
    VQ_INFO(kTarget, "Cancelling agent due to connection closed: {}", connection_id_);
    co_await system_->cancel("connection_closed", std::nullopt, true);
    co_await sleep_for(kCleanupDelay);
    VQ_INFO(kTarget, "Delayed 300ms before queue cleanup: {}", connection_id_);
  } else {
    VQ_INFO(kTarget, "Agent already stopped, no cancel needed: {}", connection_id_);
  }
  auto removed = co_await queue::QueueManager::global().unregister_queue(connection_id_);
  if (!removed)
    VQ_ERROR(kTarget, "Failed to unregister queue: {}", removed.error());
  else
    VQ_INFO(kTarget, "Queue unregistered after connection closed: {}", connection_id_);
  co_await end();
}

asio::awaitable<void> AgentSession::supersede() {
  VQ_INFO(kTarget, "A new request took over connection {}: stopping its running agent", connection_id_);
  // Closed first: the old stream ends without taking anything more, and its
  // end publishes nothing that could reach the new request's listeners.
  co_await queue_->close();
  if (system_ && system_->is_agent_running()) co_await system_->cancel("superseded", std::nullopt, true);
  co_await end();
  co_await queue::QueueManager::global().forget(connection_id_, queue_);
}

asio::awaitable<void> AgentSession::end() {
  if (ended_.exchange(true)) co_return;
  SessionRegistry::global().remove(*this);
  listeners_->emit(asio::cancellation_type::terminal);
  co_await listeners_->wait_idle(std::chrono::seconds(5));
  if (system_) co_await system_->shutdown(kShutdownGrace);
  co_await queue_->close();  // a stream still reading it ends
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
  sessions_[session->connection_id()] = session;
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
  for (auto& [id, session] : all) co_await session->end();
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

}  // namespace vq_server::api::agent_sse
