#pragma once
// The message router of one agent system. Entities subscribe by name and get
// an inbox; `send` puts a message into its target's inbox at once, without
// waiting and without a task of its own in between: a hop through a router
// task cost every message a wake-up, and every held agent a task. Messages
// sent before `start` wait and are then delivered the most urgent first
// (equal priorities: older first); afterwards each goes in as it is sent, so
// an entity serves urgent ones first from its own inbox. "all" reaches every
// subscriber but the sender.
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/agent_system/agent_message.h"
#include "core/agent_system/async_queue.h"
#include "infra/async/task_group.h"

namespace vq_core::agent_system {

class MessageQueue {
 public:
  // The system's entities run on `ex` as tasks of `tasks`.
  static std::shared_ptr<MessageQueue> create(boost::asio::any_io_executor ex,
                                              std::shared_ptr<vq_infra::async::TaskGroup> tasks);
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Starts delivery; a second call only warns. Messages sent before wait.
  void start();
  // Replaces an earlier subscriber of the same name.
  AsyncQueue subscribe(const std::string& name);
  void unsubscribe(const std::string& name);
  // "Failed to send message: channel closed" once the queue is closed.
  std::expected<void, std::string> send(AgentMessage message);
  // Wakes the subscriber's waiting reader without a message, so it looks at
  // its running flag again.
  void wake(const std::string& name) const;
  // Stops taking messages; what was sent is already in the inboxes.
  void close();

  bool running() const;
  // Where the system's entities run and the group that owns their tasks.
  const boost::asio::any_io_executor& executor() const { return executor_; }
  vq_infra::async::TaskGroup& tasks() const { return *tasks_; }

  struct Shared;

 private:
  MessageQueue(boost::asio::any_io_executor ex, std::shared_ptr<vq_infra::async::TaskGroup> tasks);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<vq_infra::async::TaskGroup> tasks_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace vq_core::agent_system
