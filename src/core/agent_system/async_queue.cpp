#include "core/agent_system/async_queue.h"

namespace vq_core::agent_system {

AsyncQueue::AsyncQueue(const boost::asio::any_io_executor& ex)
    : receiver_(std::make_shared<Receiver>(std::make_shared<InboxChannel>(ex))) {}

std::expected<void, std::string> AsyncQueue::push(AgentMessage message) const {
  if (!receiver_->channel->push(std::move(message))) return std::unexpected(std::string("Queue channel closed"));
  return {};
}

// The waits are the channel's own, not coroutines around them: a held agent
// waits in two inboxes, and each wrapper's frame kept room for two messages.
boost::asio::awaitable<std::optional<AgentMessage>> AsyncQueue::pop() const { return receiver_->channel->pop(); }

boost::asio::awaitable<AsyncQueue::PopResult> AsyncQueue::pop_or_wake() const {
  return receiver_->channel->pop_or_wake();
}

AsyncQueue::PopResult AsyncQueue::try_pop() const { return receiver_->channel->try_pop(); }

boost::asio::awaitable<AsyncQueue::PopResult> AsyncQueue::pop_timeout(std::chrono::steady_clock::duration timeout) const {
  return receiver_->channel->pop_for(timeout);
}

void AsyncQueue::close() const { receiver_->channel->close(); }

std::size_t AsyncQueue::waiting() const { return receiver_->channel->size(); }

}  // namespace vq_core::agent_system
