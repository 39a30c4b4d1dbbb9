/*
 * Implements the byte-bounded queue behind FrameSender and FrameReceiver, plus reply rooms that
 * reserve space before a frame is complete. One mutex guards queued frames, bytes_ for queued
 * text, room_bytes_ for reservations, the sender count and the receiver flag. Each change that
 * could unblock a waiter calls changed_.notify_all. Waiters read the generation under the lock
 * before waiting, so a change in between is not missed. pop returns nothing once no sender remains
 * and nothing is queued.
 */
#include "server/websocket/frame_queue.h"

namespace vq_server::websocket {

namespace asio = boost::asio;

OutboundFrame OutboundFrame::of(const WsMessage& message) { return {message.type, message.id, message.to_json()}; }

OutboundFrame OutboundFrame::run(std::string type, std::string id_prefix, std::uint32_t first_index) {
  return OutboundFrame{std::move(type), std::move(id_prefix), {}, {}, first_index, true};
}

// For a run, ends holds each message's end offset in text: with text abcde and ends {2, 5},
// message 1 is cde. A single frame returns its whole text for any i.
std::string_view OutboundFrame::message(std::size_t i) const {
  if (!is_run) return text;
  const std::size_t begin = i == 0 ? 0 : ends[i - 1];
  return std::string_view(text).substr(begin, ends[i] - begin);
}

// A run numbers its messages from first_index: prefix m_ with first_index 7 gives m_9 for i = 2.
std::string OutboundFrame::message_id(std::size_t i) const {
  if (!is_run) return id;
  return id + std::to_string(first_index + i);
}

// The moved-from room keeps no queue and zero bytes, so its destructor releases nothing; the
// reservation moves with the ticket.
ReplyRoom::ReplyRoom(ReplyRoom&& other) noexcept
    : queue_(std::move(other.queue_)), ticket_(other.ticket_), bytes_(std::exchange(other.bytes_, 0)) {}

ReplyRoom& ReplyRoom::operator=(ReplyRoom&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
    ticket_ = other.ticket_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ReplyRoom::~ReplyRoom() { release(); }

// A room with no queue only resets its count.
void ReplyRoom::release() {
  if (queue_) std::exchange(queue_, nullptr)->release(*this);
  bytes_ = 0;
}

asio::awaitable<bool> ReplyRoom::grow(std::size_t bytes) {
  if (!queue_) {
    bytes_ += bytes;
    co_return true;
  }
  co_return co_await queue_->grow(*this, bytes);
}

ReplyRoom FrameQueue::open_room() {
  std::lock_guard lock(mutex_);
  // Tickets only increase, so a smaller ticket marks an older room.
  const std::uint64_t ticket = next_ticket_++;
  rooms_.emplace(ticket, 0);
  return ReplyRoom(shared_from_this(), ticket);
}

asio::awaitable<bool> FrameQueue::grow(ReplyRoom& room, std::size_t bytes) {
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) co_return false;
      // With capacity 100, 60 queued and 30 reserved, a request of 20 does not fit.
      const bool fits = bytes_ + room_bytes_ + bytes <= capacity_;
      // With nothing queued there is nothing left to drain: unless one room
      // may pass, rooms waiting for each other would wait for ever. That one
      // is the oldest room holding bytes, or any room while none holds any.
      bool first = frames_.empty();
      // With nothing queued and rooms 1 (0 bytes), 2 (40) and 3 (10), only room 2 passes. Room 3
      // has an older holder, and room 1 holds nothing while others do.
      for (auto it = rooms_.begin(); first && it != rooms_.end(); ++it) {
        if (it->first == room.ticket_) {
          if (room.bytes_ > 0) break;  // older rooms hold nothing: this one is the oldest holder
          continue;
        }
        if (it->second > 0) first = false;
      }
      if (fits || first) {
        room_bytes_ += bytes;
        room.bytes_ += bytes;
        rooms_[room.ticket_] = room.bytes_;
        co_return true;
      }
      seen = changed_.generation();
    }
    co_await changed_.wait_change(seen);
  }
}

void FrameQueue::release(ReplyRoom& room) {
  {
    std::lock_guard lock(mutex_);
    room_bytes_ -= room.bytes_;
    rooms_.erase(room.ticket_);
  }
  changed_.notify_all();
}

bool FrameQueue::push_in(OutboundFrame frame, ReplyRoom room) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    // Counted before the room is released, so for a moment both count and held_bytes never falls
    // below what is really pending.
    bytes_ += frame.text.size();
    frames_.push_back(std::move(frame));
  }
  // The frame's bytes now count in the queue in place of the room's.
  room = ReplyRoom();
  changed_.notify_all();
  return true;
}

PushResult FrameQueue::try_push_locked(OutboundFrame& frame) {
  if (receiver_gone_) return PushResult::Closed;
  // An empty queue accepts any frame, even one larger than capacity_, so an oversize frame waits
  // only for the queue to empty.
  if (!frames_.empty() && bytes_ + room_bytes_ + frame.text.size() > capacity_) return PushResult::Full;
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

// Frames leave in push order; each pop wakes pushers waiting for room.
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
    // Wakes pop so it can see the last sender leave.
    --senders_;
  }
  changed_.notify_all();
}

// Later pushes report Closed, and woken pushers and growing rooms return false.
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

std::size_t FrameQueue::held_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_ + room_bytes_;
}

FrameSender::FrameSender(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {
  if (queue_) queue_->add_sender();
}
FrameSender::FrameSender(const FrameSender& other) : queue_(other.queue_) {
  if (queue_) queue_->add_sender();
}
// The argument already counted itself; after the swap it holds the old queue, whose sender count
// drops when it goes out of scope.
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

ReplyRoom FrameSender::open_room() const {
  if (!queue_) return ReplyRoom();
  return queue_->open_room();
}

bool FrameSender::forward_in(OutboundFrame frame, ReplyRoom room) const {
  if (!queue_) return false;
  return queue_->push_in(std::move(frame), std::move(room));
}

FrameChannel make_frame_channel(std::size_t capacity_bytes) {
  auto queue = std::make_shared<FrameQueue>(capacity_bytes);
  return FrameChannel{FrameSender(queue), FrameReceiver(queue)};
}

}  // namespace vq_server::websocket
