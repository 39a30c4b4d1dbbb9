// The planning agent's main loop, the only reader of its inbox, and the
// per-message handling with its error reporting.
#include <algorithm>
#include <cctype>
#include <list>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/agent_system/planning_agent_entity.h"
#include "infra/log/log.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

bool is_high_priority(const AgentMessage& message) { return static_cast<int>(message.priority) > 9; }

asio::awaitable<void> handle_in_own_task(PlanningAgent agent, AgentMessage message) {
  co_await agent.handle_error(std::move(message));
}

bool shows_context_overflow(const std::string& text) {
  if (text.find("ContextWindowExceededError") != std::string::npos) return true;
  std::string lowered = text;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* phrase :
       {"context_length_exceeded", "context window", "maximum context", "prompt is too long", "reduce the length"})
    if (lowered.find(phrase) != std::string::npos) return true;
  return false;
}

// Lists, not deques: an empty deque holds a block, and a held agent waits
// with both empty.
struct Waiting {
  std::list<AgentMessage> urgent, normal;

  void sort_in(AgentMessage message) {
    if (is_high_priority(message)) {
      VQ_DEBUG(kEntityTarget, "High-priority message detected: {}", priority_debug(message.priority));
      urgent.push_back(std::move(message));
    } else {
      normal.push_back(std::move(message));
    }
  }

  void take_all(const AsyncQueue& inbox) {
    for (;;) {
      auto [status, message] = inbox.try_pop();
      if (status != PopStatus::Value) break;
      sort_in(std::move(*message));
    }
  }
};

AgentMessage take_front(std::list<AgentMessage>& messages) {
  AgentMessage message = std::move(messages.front());
  messages.pop_front();
  return message;
}

// An urgent message interrupts the work in progress; with none running it is
// handled like any other. In a coroutine of its own, so that the main loop's
// frame, held for the agent's whole life, has no room for its locals.
asio::awaitable<void> serve_urgent(const PlanningAgent& agent, AgentMessage message) {
  agent.state().message_count.fetch_add(1);
  if (agent.entity().check_active_work()) {
    auto interrupted = co_await agent.cancel_for_new_request(std::move(message));
    if (!interrupted) {
      VQ_ERROR(kEntityTarget, "Failed to handle interrupt: {}", interrupted.error());
      (void)agent.send_error_to_user(interrupted.error());
    }
  } else {
    // In a task of its own, like any message: a retry the agent sent
    // itself must not hold the loop for a whole planning cycle.
    const auto& queue = agent.entity().queue();
    queue->tasks().spawn(queue->executor(), handle_in_own_task(agent.clone_handle(), std::move(message)));
  }
}

void serve_normal(const PlanningAgent& agent, AgentMessage message) {
  agent.state().message_count.fetch_add(1);
  if (agent.entity().state().is_cancelled->load()) {
    VQ_DEBUG(kEntityTarget, "Skipping message processing - agent is cancelled");
    return;
  }
  VQ_DEBUG(kEntityTarget, "AgentEntity received message: type={}, from={}, priority={}", message.message_type,
           message.source, priority_debug(message.priority));
  const auto& queue = agent.entity().queue();
  queue->tasks().spawn(queue->executor(), handle_in_own_task(agent.clone_handle(), std::move(message)));
}

}  // namespace

// Messages are taken from the inbox as they come; an urgent one is served
// before the normal ones already taken, and normal ones keep their order.
asio::awaitable<void> PlanningAgent::run() const {
  VQ_DEBUG(kEntityTarget, "Agent entity starting main loop");
  auto& shared = entity_.state();
  Waiting waiting;
  while (shared.is_running.load()) {
    std::optional<AsyncQueue> inbox;
    {
      std::lock_guard lock(state_->mutex);
      inbox = state_->inbox;
    }
    if (!inbox) {
      VQ_WARN(kEntityTarget, "AgentEntity {} inbox not initialized", entity_.name());
      co_await pause(100ms);
      continue;
    }
    waiting.take_all(*inbox);
    if (!waiting.urgent.empty()) {
      auto serve = serve_urgent(*this, take_front(waiting.urgent));
      co_await std::move(serve);
      continue;
    }
    if (!waiting.normal.empty()) {
      serve_normal(*this, take_front(waiting.normal));
      continue;
    }
    // No polling: whoever clears the running flag wakes this wait.
    auto [status, message] = co_await inbox->pop_or_wake();
    if (status == PopStatus::Closed) {
      VQ_WARN(kEntityTarget, "AgentEntity {} inbox queue closed", entity_.name());
      break;
    }
    if (status == PopStatus::Value) waiting.sort_in(std::move(*message));
  }
  VQ_DEBUG(kEntityTarget, "Agent entity main loop exited");
}

asio::awaitable<void> PlanningAgent::handle_error(AgentMessage message) const {
  co_await state_->handler_permits.acquire();
  vq_infra::async::SemaphorePermit permit(state_->handler_permits);
  auto handled = co_await handle_message(std::move(message));
  if (handled) co_return;
  const std::string& text = handled.error();
  if (text.find("cancelled by user") != std::string::npos || text.find("Planning cancelled") != std::string::npos) {
    VQ_DEBUG(kEntityTarget, "Message handling was cancelled due to interrupt");
    co_await fix_trailing_tool_results();
    co_return;
  }
  const std::string chat = chat_id_or("?");
  VQ_ERROR(kEntityTarget, "[chat_id={}] Error handling message: {}", chat, text);
  if (shows_context_overflow(text)) VQ_WARN(kEntityTarget, "[chat_id={}] Context overflow detected: error={}", chat, text);
  co_await fix_trailing_tool_results();
  (void)send_error_to_user(text);
  (void)send_end_conversation();
}

}  // namespace vq_core::agent_system
