#pragma once
// An entity's inbox: the router puts the entity's messages in, the entity's
// own tasks take them out in arrival order. Sending never waits. The inbox
// stays open while any copy of its AsyncQueue exists (it holds its own
// sending side), or until `close` at teardown.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/agent_system/agent_message.h"
#include "infra/async/unbounded_channel.h"

namespace vq_core::agent_system {

using vq_infra::async::PopStatus;
using InboxChannel = vq_infra::async::UnboundedChannel<AgentMessage>;

// What the router keeps for a subscriber: a sending side only.
class InboxSender {
 public:
  explicit InboxSender(std::shared_ptr<InboxChannel> channel) : channel_(std::move(channel)) {}
  // False once the receiving side is gone or closed.
  bool push(AgentMessage message) const { return channel_->push(std::move(message)); }
  // Wakes a waiting `pop_or_wake` without a message.
  void wake() const { channel_->wake(); }

 private:
  std::shared_ptr<InboxChannel> channel_;
};

class AsyncQueue {
 public:
  using PopResult = std::pair<PopStatus, std::optional<AgentMessage>>;

  explicit AsyncQueue(const boost::asio::any_io_executor& ex);

  // Appends a message; "Queue channel closed" once the inbox is closed.
  std::expected<void, std::string> push(AgentMessage message) const;
  // The waits below need this queue (or a copy of it) kept until they end.
  // The next message; nothing once the inbox is closed and empty.
  boost::asio::awaitable<std::optional<AgentMessage>> pop() const;
  // Value, Empty or Closed, without waiting.
  PopResult try_pop() const;
  // Value or Closed, or Empty once woken without a message (`InboxSender::wake`).
  boost::asio::awaitable<PopResult> pop_or_wake() const;
  // Value, Closed, or TimedOut after `timeout`; a message is never lost to the time-out.
  boost::asio::awaitable<PopResult> pop_timeout(std::chrono::steady_clock::duration timeout) const;

  // Ends the inbox: later pushes fail, readers get what is waiting, then nothing.
  void close() const;
  std::size_t waiting() const;

  InboxSender sender() const { return InboxSender(receiver_->channel); }

 private:
  // Closes the channel when the last copy of the queue goes.
  struct Receiver {
    explicit Receiver(std::shared_ptr<InboxChannel> c) : channel(std::move(c)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { channel->close(); }
    std::shared_ptr<InboxChannel> channel;
  };
  std::shared_ptr<Receiver> receiver_;
};

}  // namespace vq_core::agent_system
