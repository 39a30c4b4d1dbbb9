#include "core/agent_system/message_queue.h"

#include <atomic>
#include <deque>
#include <queue>
#include <vector>

#include "infra/log/log.h"

namespace vq_core::agent_system {
namespace {

constexpr const char* kTarget = "vq_core::agent_system::message_queue";
// Messages taken in one batch at most, so one burst cannot starve delivery.
constexpr std::size_t kBatchCap = 4096;

struct Prioritized {
  AgentMessage message;
  std::uint64_t intake = 0;  // keeps equal keys in arrival order
};

// Greater first: higher priority, then older timestamp, then earlier intake.
struct DeliverLater {
  bool operator()(const Prioritized& a, const Prioritized& b) const {
    if (a.message.priority != b.message.priority) return a.message.priority < b.message.priority;
    if (a.message.timestamp != b.message.timestamp) return a.message.timestamp > b.message.timestamp;
    return a.intake > b.intake;
  }
};

}  // namespace

struct MessageQueue::Shared {
  explicit Shared(const boost::asio::any_io_executor& ex) : channel(ex) {}
  vq_infra::async::UnboundedChannel<AgentMessage> channel;
  mutable std::shared_mutex subscribers_mutex;
  std::unordered_map<std::string, InboxSender> subscribers;  // guarded by subscribers_mutex
  std::atomic<bool> running{false};
  vq_infra::async::Notifier stopped;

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
    std::string target = message.target;
    if (!it->second.push(std::move(message))) VQ_ERROR(kTarget, "Failed to send to {}: {}", target, "channel closed");
  }
};

MessageQueue::MessageQueue(boost::asio::any_io_executor ex, std::shared_ptr<vq_infra::async::TaskGroup> tasks)
    : executor_(std::move(ex)), tasks_(std::move(tasks)), shared_(std::make_shared<Shared>(executor_)) {}

std::shared_ptr<MessageQueue> MessageQueue::create(boost::asio::any_io_executor ex,
                                                   std::shared_ptr<vq_infra::async::TaskGroup> tasks) {
  return std::shared_ptr<MessageQueue>(new MessageQueue(std::move(ex), std::move(tasks)));
}

MessageQueue::~MessageQueue() { shared_->channel.close(); }

void MessageQueue::start() {
  std::lock_guard lock(start_mutex_);
  if (started_) {
    VQ_WARN(kTarget, "MessageQueue router already running");
    return;
  }
  started_ = true;
  shared_->running.store(true);
  tasks_->spawn(executor_, run_router(shared_));
  VQ_DEBUG(kTarget, "MessageQueue router started");
}

AsyncQueue MessageQueue::subscribe(const std::string& name) {
  AsyncQueue inbox(executor_);
  {
    std::unique_lock lock(shared_->subscribers_mutex);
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
  const auto priority = message.priority;
  std::string source = message.source, target = message.target;
  if (!shared_->channel.push(std::move(message)))
    return std::unexpected(std::string("Failed to send message: channel closed"));
  VQ_DEBUG(kTarget, "Message queued: {} -> {} (priority: {})", source, target, priority_name(priority));
  return {};
}

void MessageQueue::close() { shared_->channel.close(); }

bool MessageQueue::running() const { return shared_->running.load(); }

boost::asio::awaitable<void> MessageQueue::wait_stopped() const {
  auto shared = shared_;
  for (;;) {
    const auto seen = shared->stopped.generation();
    if (!shared->running.load()) co_return;
    co_await shared->stopped.wait_change(seen);
  }
}

boost::asio::awaitable<void> MessageQueue::run_router(std::shared_ptr<Shared> shared) {
  struct Stopped {
    Shared* shared;
    ~Stopped() {
      shared->running.store(false);
      shared->stopped.notify_all();
      VQ_DEBUG(kTarget, "Message router loop exited");
    }
  } stopped{shared.get()};
  std::deque<AgentMessage> waiting;
  std::priority_queue<Prioritized, std::vector<Prioritized>, DeliverLater> batch;
  std::uint64_t intake = 0;
  for (;;) {
    auto first = co_await shared->channel.pop();
    if (!first) co_return;
    batch.push({std::move(*first), intake++});
    shared->channel.take_waiting(waiting, kBatchCap - 1);
    for (auto& message : waiting) batch.push({std::move(message), intake++});
    waiting.clear();
    while (!batch.empty()) {
      shared->deliver(std::move(const_cast<Prioritized&>(batch.top()).message));
      batch.pop();
    }
  }
}

}  // namespace vq_core::agent_system
