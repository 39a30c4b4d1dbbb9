#include "server/websocket/frame_queue.h"

namespace vq_server::websocket {

namespace asio = boost::asio;

OutboundFrame OutboundFrame::of(const WsMessage& message) { return {message.type, message.id, message.to_json()}; }

OutboundFrame OutboundFrame::run(std::string type, std::string id_prefix, std::uint32_t first_index) {
  return OutboundFrame{std::move(type), std::move(id_prefix), {}, {}, first_index, true};
}

std::string_view OutboundFrame::message(std::size_t i) const {
  if (!is_run) return text;
  const std::size_t begin = i == 0 ? 0 : ends[i - 1];
  return std::string_view(text).substr(begin, ends[i] - begin);
}

std::string OutboundFrame::message_id(std::size_t i) const {
  if (!is_run) return id;
  return id + std::to_string(first_index + i);
}

PushResult FrameQueue::try_push_locked(OutboundFrame& frame) {
  if (receiver_gone_) return PushResult::Closed;
  if (!frames_.empty() && bytes_ + frame.text.size() > capacity_) return PushResult::Full;
  bytes_ += frame.text.size();
  frames_.push_back(std::move(frame));
  return PushResult::Queued;
}

PushResult FrameQueue::try_push(OutboundFrame frame) {
  PushResult result;
  {
    std::lock_guard lock(mutex_);
    result = try_push_locked(frame);
  }
  if (result == PushResult::Queued) changed_.notify_all();
  return result;
}

asio::awaitable<bool> FrameQueue::push(OutboundFrame frame) {
  for (;;) {
    std::uint64_t seen = 0;
    PushResult result;
    {
      std::lock_guard lock(mutex_);
      result = try_push_locked(frame);
      if (result == PushResult::Full) seen = changed_.generation();
    }
    if (result == PushResult::Queued) {
      changed_.notify_all();
      co_return true;
    }
    if (result == PushResult::Closed) co_return false;
    co_await changed_.wait_change(seen);
  }
}

asio::awaitable<std::optional<OutboundFrame>> FrameQueue::pop() {
  for (;;) {
    std::uint64_t seen = 0;
    std::optional<OutboundFrame> frame;
    {
      std::lock_guard lock(mutex_);
      if (!frames_.empty()) {
        frame = std::move(frames_.front());
        frames_.pop_front();
        bytes_ -= frame->text.size();
      } else if (senders_ == 0) {
        co_return std::nullopt;
      } else {
        seen = changed_.generation();
      }
    }
    if (frame) {
      changed_.notify_all();  // pushers waiting for room
      co_return frame;
    }
    co_await changed_.wait_change(seen);
  }
}

void FrameQueue::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void FrameQueue::drop_sender() {
  {
    std::lock_guard lock(mutex_);
    --senders_;
  }
  changed_.notify_all();
}

void FrameQueue::drop_receiver() {
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    frames_.clear();
    bytes_ = 0;
  }
  changed_.notify_all();
}

std::size_t FrameQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

FrameSender::FrameSender(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {
  if (queue_) queue_->add_sender();
}
FrameSender::FrameSender(const FrameSender& other) : queue_(other.queue_) {
  if (queue_) queue_->add_sender();
}
FrameSender& FrameSender::operator=(FrameSender other) noexcept {
  std::swap(queue_, other.queue_);
  return *this;
}
FrameSender::~FrameSender() { reset(); }

void FrameSender::reset() {
  if (queue_) std::exchange(queue_, nullptr)->drop_sender();
}

asio::awaitable<bool> FrameSender::send(const WsMessage& message) const {
  if (!queue_) co_return false;
  auto frame = OutboundFrame::of(message);
  co_return co_await queue_->push(std::move(frame));
}

PushResult FrameSender::try_send(const WsMessage& message) const {
  if (!queue_) return PushResult::Closed;
  return queue_->try_push(OutboundFrame::of(message));
}

asio::awaitable<bool> FrameSender::forward(OutboundFrame frame) const {
  if (!queue_) co_return false;
  co_return co_await queue_->push(std::move(frame));
}

FrameChannel make_frame_channel(std::size_t capacity_bytes) {
  auto queue = std::make_shared<FrameQueue>(capacity_bytes);
  return FrameChannel{FrameSender(queue), FrameReceiver(queue)};
}

}  // namespace vq_server::websocket
