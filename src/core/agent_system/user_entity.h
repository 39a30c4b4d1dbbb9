#pragma once
// The user inside an agent system: everything addressed to "user" is handed,
// one message at a time and in arrival order, to the session's output
// callback; the user's requests go to the agent with the highest priority.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/agent_system/message_queue.h"

namespace vq_core::agent_system {

// Takes one output value; its completion carries nothing and it reports its
// own failures. The next message waits until it has completed.
using OutputCallback = std::function<boost::asio::awaitable<void>(Json)>;

class UserEntity {
 public:
  UserEntity(std::shared_ptr<MessageQueue> queue, OutputCallback output, std::string name = std::string(kUserName));

  // Subscribes and starts the loop; a second call only warns.
  void start();
  // Clears the running flag and ends the inbox: the loop hands over what is
  // still waiting, then ends. Safe to call twice.
  void stop();
  bool running() const { return running_->load(); }

  // Sends `message_type`/`data` from the user to `target` with priority 10.
  std::expected<void, std::string> send_message(const std::string& target, const std::string& message_type,
                                                Json data) const;

  const std::string& name() const { return name_; }

  // What the callback receives for one message: the data of an
  // "sse_message", else {message_type, data, source, timestamp}.
  static Json output_value(AgentMessage message);

 private:
  static boost::asio::awaitable<void> run(std::string name, std::shared_ptr<std::atomic<bool>> running,
                                          OutputCallback output, AsyncQueue inbox);

  std::string name_;
  std::shared_ptr<MessageQueue> queue_;
  OutputCallback output_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex inbox_mutex_;
  std::optional<AsyncQueue> inbox_;  // guarded by inbox_mutex_
};

}  // namespace vq_core::agent_system
