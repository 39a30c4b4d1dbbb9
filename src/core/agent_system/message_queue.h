#pragma once
// The message router of one agent system. Entities subscribe by name and get
// an inbox; `send` puts a message on the router channel without waiting; one
// router task moves messages into the inboxes by target, the most urgent
// first among those that are waiting together (equal priorities: older
// first). "all" reaches every subscriber but the sender. The router takes
// what is waiting as soon as anything is: it never holds a message back to
// fill a batch.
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
#include "infra/async/notifier.h"
#include "infra/async/task_group.h"

namespace vq_core::agent_system {

class MessageQueue {
 public:
  // The router, once started, runs on `ex` as a task of `tasks`.
  static std::shared_ptr<MessageQueue> create(boost::asio::any_io_executor ex,
                                              std::shared_ptr<vq_infra::async::TaskGroup> tasks);
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Starts the router; a second call only warns. Messages sent before wait.
  void start();
  // Replaces an earlier subscriber of the same name.
  AsyncQueue subscribe(const std::string& name);
  void unsubscribe(const std::string& name);
  // "Failed to send message: channel closed" once the router has stopped.
  std::expected<void, std::string> send(AgentMessage message);
  // Stops taking messages; the router delivers what it holds and ends.
  void close();
  // Waits until the router has ended (at once when it never started).
  boost::asio::awaitable<void> wait_stopped() const;

  bool running() const;
  // Where the system's entities run and the group that owns their tasks.
  const boost::asio::any_io_executor& executor() const { return executor_; }
  vq_infra::async::TaskGroup& tasks() const { return *tasks_; }

  struct Shared;

 private:
  MessageQueue(boost::asio::any_io_executor ex, std::shared_ptr<vq_infra::async::TaskGroup> tasks);
  static boost::asio::awaitable<void> run_router(std::shared_ptr<Shared> shared);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<vq_infra::async::TaskGroup> tasks_;
  std::shared_ptr<Shared> shared_;
  std::mutex start_mutex_;
  bool started_ = false;  // guarded by start_mutex_
};

}  // namespace vq_core::agent_system
