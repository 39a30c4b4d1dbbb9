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

}  // namespace

// Messages are taken from the inbox as they come; an urgent one is served
// before the normal ones already taken, and normal ones keep their order.
asio::awaitable<void> PlanningAgent::run() const {
  VQ_DEBUG(kEntityTarget, "Agent entity starting main loop");
  auto& shared = entity_.state();
  // Lists, not deques: an empty deque holds a block, and a held agent waits
  // with both empty.
  std::list<AgentMessage> urgent, normal;
  auto sort_in = [&](AgentMessage message) {
    if (is_high_priority(message)) {
      VQ_DEBUG(kEntityTarget, "High-priority message detected: {}", priority_debug(message.priority));
      urgent.push_back(std::move(message));
    } else {
      normal.push_back(std::move(message));
    }
  };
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
    for (;;) {
      auto [status, message] = inbox->try_pop();
      if (status != PopStatus::Value) break;
      sort_in(std::move(*message));
    }
    if (!urgent.empty()) {
      AgentMessage message = std::move(urgent.front());
      urgent.pop_front();
      state_->message_count.fetch_add(1);
      if (entity_.check_active_work()) {
        auto interrupted = co_await cancel_for_new_request(std::move(message));
        if (!interrupted) {
          VQ_ERROR(kEntityTarget, "Failed to handle interrupt: {}", interrupted.error());
          (void)send_error_to_user(interrupted.error());
        }
      } else {
        // In a task of its own, like any message: a retry the agent sent
        // itself must not hold the loop for a whole planning cycle.
        entity_.queue()->tasks().spawn(entity_.queue()->executor(), handle_in_own_task(clone_handle(), std::move(message)));
      }
      continue;
    }
    if (!normal.empty()) {
      AgentMessage message = std::move(normal.front());
      normal.pop_front();
      state_->message_count.fetch_add(1);
      if (shared.is_cancelled->load()) {
        VQ_DEBUG(kEntityTarget, "Skipping message processing - agent is cancelled");
        continue;
      }
      VQ_DEBUG(kEntityTarget, "AgentEntity received message: type={}, from={}, priority={}", message.message_type,
               message.source, priority_debug(message.priority));
      entity_.queue()->tasks().spawn(entity_.queue()->executor(), handle_in_own_task(clone_handle(), std::move(message)));
      continue;
    }
    // No polling: whoever clears the running flag wakes this wait.
    auto [status, message] = co_await inbox->pop_or_wake();
    if (status == PopStatus::Closed) {
      VQ_WARN(kEntityTarget, "AgentEntity {} inbox queue closed", entity_.name());
      break;
    }
    if (status == PopStatus::Value) sort_in(std::move(*message));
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
