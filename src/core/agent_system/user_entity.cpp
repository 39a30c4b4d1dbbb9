/*
 * Forwards messages addressed to the user name to an output callback as JSON values. start
 * subscribes, keeps the inbox so stop can close it, and spawns run with copies of the name,
 * running flag, callback and inbox rather than the entity itself. stop clears the flag and closes
 * the inbox. Messages already queued are still forwarded until pop reports the inbox closed and
 * empty, and these are counted as drained.
 */
#include "core/agent_system/user_entity.h"

#include <exception>
#include <utility>

#include "infra/log/log.h"

namespace vq_core::agent_system {
namespace {
constexpr const char* kTarget = "vq_core::agent_system::user_entity";

boost::asio::awaitable<void> forward(const OutputCallback& output, AgentMessage message) {
  try {
    // Both the conversion and the callback are inside the try, so a std::exception from either is
    // logged and the loop goes on to the next message.
    Json value = UserEntity::output_value(std::move(message));
    co_await output(std::move(value));
  } catch (const std::exception& e) {
    // The callback reports its own failures; one that escapes anyway must not end the loop.
    VQ_ERROR(kTarget, "Output callback failed: {}", e.what());
  }
}
}  // namespace

UserEntity::UserEntity(std::shared_ptr<MessageQueue> queue, OutputCallback output, std::string name)
    : name_(std::move(name)), queue_(std::move(queue)), output_(std::move(output)) {}

Json UserEntity::output_value(AgentMessage message) {
  // SSE messages pass through as their bare data, without the source or timestamp wrapper.
  if (message.message_type == "sse_message") return std::move(message.data);
  Json value = Json::object();
  // Room for every member first: a regrowth copies the members already in,
  // the message's whole data among them.
  value.get_ref<Json::object_t&>().reserve(4);
  value["message_type"] = std::move(message.message_type);
  value["data"] = std::move(message.data);
  value["source"] = std::move(message.source);
  value["timestamp"] = rfc3339_utc(message.timestamp);
  return value;
}

void UserEntity::start() {
  if (running_->load()) {
    VQ_WARN(kTarget, "UserEntity {} already running", name_);
    return;
  }
  AsyncQueue inbox = queue_->subscribe(name_);
  running_->store(true);
  {
    std::lock_guard lock(inbox_mutex_);
    inbox_ = inbox;
  }
  // The loop holds only shared copies, so it does not depend on this entity staying alive.
  queue_->tasks().spawn(queue_->executor(), run(name_, running_, output_, std::move(inbox)));
  VQ_DEBUG(kTarget, "UserEntity {} started successfully", name_);
}

void UserEntity::stop() {
  running_->store(false);
  std::lock_guard lock(inbox_mutex_);
  if (inbox_) inbox_->close();
}

std::expected<void, std::string> UserEntity::send_message(const std::string& target, const std::string& message_type,
                                                          Json data) const {
  // Every message the user sends carries interrupt priority, whatever its type.
  auto sent = queue_->send(AgentMessage::make(name_, target, message_type, std::move(data),
                                              MessagePriority::UserInterrupt));
  if (!sent) return std::unexpected(sent.error());  // already "Failed to send message: ..."
  return {};
}

boost::asio::awaitable<void> UserEntity::run(std::string name, std::shared_ptr<std::atomic<bool>> running,
                                             OutputCallback output, AsyncQueue inbox) {
  VQ_INFO(kTarget, "UserEntity {} started", name);
  std::size_t drained = 0;
  for (;;) {
    auto message = co_await inbox.pop();
    if (!message) {
      // The warning appears only when the inbox closes while still marked running, so a normal
      // stop stays quiet.
      if (running->load()) VQ_WARN(kTarget, "UserEntity {} message channel closed", name);
      break;
    }
    // Messages taken after stop still reach the callback; they are only counted here.
    if (!running->load()) ++drained;
    co_await forward(output, std::move(*message));
  }
  if (drained > 0) VQ_INFO(kTarget, "UserEntity {} drained {} remaining messages during shutdown", name, drained);
  VQ_INFO(kTarget, "UserEntity {} stopped", name);
}

}  // namespace vq_core::agent_system
