/*
 * Routes agent messages by name into subscriber inboxes, with two locks that serve different
 * purposes. The delivery mutex orders sending. Before `start`, `send` buffers each message with a
 * rising intake number. `start` sorts that buffer and delivers it under the same lock, so later
 * sends wait behind it. After `start`, `send` delivers directly. The subscriber map has its own
 * shared mutex, which `deliver` takes for reading, so `subscribe`, `unsubscribe` and `wake` never
 * wait on message ordering.
 */
#include "core/agent_system/message_queue.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "infra/log/log.h"

namespace vq_core::agent_system {
namespace {

constexpr const char* kTarget = "vq_core::agent_system::message_queue";

// One message buffered before `start`, with the arrival number it was given by `send`.
struct Prioritized {
  AgentMessage message;
  std::uint64_t intake = 0;  // keeps equal keys in arrival order
};

// Higher priority first, then older timestamp, then earlier intake.
bool delivered_before(const Prioritized& a, const Prioritized& b) {
  if (a.message.priority != b.message.priority) return a.message.priority > b.message.priority;
  if (a.message.timestamp != b.message.timestamp) return a.message.timestamp < b.message.timestamp;
  return a.intake < b.intake;
}

}  // namespace

struct MessageQueue::Shared {
  mutable std::shared_mutex subscribers_mutex;
  std::unordered_map<std::string, InboxSender> subscribers;  // guarded by subscribers_mutex
  // Held while a message is delivered, so that what `start` hands over from
  // before and what comes after keep their order, and nothing is delivered
  // after `close` returns.
  std::mutex delivery_mutex;
  bool started = false;                 // guarded by delivery_mutex
  bool closed = false;                  // guarded by delivery_mutex
  std::vector<Prioritized> before_start;  // guarded by delivery_mutex
  std::uint64_t intake = 0;             // guarded by delivery_mutex
  // Atomic so that `running()` can read it without taking the delivery mutex.
  std::atomic<bool> running{false};

  // Callers hold the delivery mutex. A broadcast skips only the subscriber whose name equals the
  // source. An unknown target or a closed inbox is logged and the message is dropped; nothing is
  // reported back to `send`.
  void deliver(AgentMessage message) const {
    std::shared_lock lock(subscribers_mutex);
    if (message.target == kBroadcast) {
      for (const auto& [name, inbox] : subscribers) {
        if (name == message.source) continue;
        if (!inbox.push(message)) VQ_ERROR(kTarget, "Failed to broadcast to {}: {}", name, "channel closed");
      }
      return;
    }
    auto it = subscribers.find(message.target);
    if (it == subscribers.end()) {
      VQ_WARN(kTarget, "Message target not found: {} (from {})", message.target, message.source);
      return;
    }
    // Copied because `message` is moved into `push`, and the error log still needs the target.
    std::string target = message.target;
    if (!it->second.push(std::move(message))) VQ_ERROR(kTarget, "Failed to send to {}: {}", target, "channel closed");
  }
};

MessageQueue::MessageQueue(boost::asio::any_io_executor ex, std::shared_ptr<vq_infra::async::TaskGroup> tasks)
    : executor_(std::move(ex)), tasks_(std::move(tasks)), shared_(std::make_unique<Shared>()) {}

std::shared_ptr<MessageQueue> MessageQueue::create(boost::asio::any_io_executor ex,
                                                   std::shared_ptr<vq_infra::async::TaskGroup> tasks) {
  // `new` rather than `make_shared`, because the constructor is private.
  return std::shared_ptr<MessageQueue>(new MessageQueue(std::move(ex), std::move(tasks)));
}

MessageQueue::~MessageQueue() = default;

void MessageQueue::start() {
  std::lock_guard lock(shared_->delivery_mutex);
  if (shared_->started) {
    VQ_WARN(kTarget, "MessageQueue router already running");
    return;
  }
  shared_->started = true;
  // A `start` after `close` marks the queue started but leaves `running` false and delivers
  // nothing; `close` already emptied the buffer.
  if (shared_->closed) return;
  shared_->running.store(true);
  // The buffer is emptied before delivery, so nothing in it can be delivered twice.
  auto waiting = std::exchange(shared_->before_start, {});
  std::sort(waiting.begin(), waiting.end(), delivered_before);
  for (auto& entry : waiting) shared_->deliver(std::move(entry.message));
  VQ_DEBUG(kTarget, "MessageQueue router started");
}

AsyncQueue MessageQueue::subscribe(const std::string& name) {
  AsyncQueue inbox(executor_);
  {
    std::unique_lock lock(shared_->subscribers_mutex);
    // A second subscription under the same name takes over; the earlier inbox gets no further
    // messages.
    shared_->subscribers.insert_or_assign(name, inbox.sender());
  }
  VQ_DEBUG(kTarget, "Entity {} subscribed to MessageQueue", name);
  return inbox;
}

void MessageQueue::unsubscribe(const std::string& name) {
  {
    std::unique_lock lock(shared_->subscribers_mutex);
    shared_->subscribers.erase(name);
  }
  VQ_DEBUG(kTarget, "Entity {} unsubscribed from MessageQueue", name);
}

std::expected<void, std::string> MessageQueue::send(AgentMessage message) {
  // Copied before the message is moved, so the log line after the lock can still use them.
  const auto priority = message.priority;
  std::string source = message.source, target = message.target;
  {
    std::lock_guard lock(shared_->delivery_mutex);
    if (shared_->closed) return std::unexpected(std::string("Failed to send message: channel closed"));
    if (shared_->started) shared_->deliver(std::move(message));
    else shared_->before_start.push_back({std::move(message), shared_->intake++});
  }
  VQ_DEBUG(kTarget, "Message queued: {} -> {} (priority: {})", source, target, priority_name(priority));
  return {};
}

void MessageQueue::wake(const std::string& name) const {
  std::shared_lock lock(shared_->subscribers_mutex);
  if (auto it = shared_->subscribers.find(name); it != shared_->subscribers.end()) it->second.wake();
}

void MessageQueue::close() {
  std::lock_guard lock(shared_->delivery_mutex);
  shared_->closed = true;
  // Messages still waiting for `start` are discarded and never delivered.
  shared_->before_start.clear();
  shared_->running.store(false);
}

bool MessageQueue::running() const { return shared_->running.load(); }

}  // namespace vq_core::agent_system
