#pragma once
// The two per-connection queues of outgoing frames (replies on their way to
// the forwarder, everything on its way to the socket). Each is bounded by the
// bytes it holds, so a slow socket makes the relays wait instead of growing
// memory without end; a frame larger than the bound still passes alone.
//
// Senders are counted: the reader learns the end once every sender is gone
// and the queue is empty. Once the reader is gone every push fails at once,
// waiting pushes included.
//
// A relayed answer of megabytes is held whole before it becomes a frame, and
// a frame made while the queue is full would wait outside the bound: many
// relays at once would hold their answers without limit. So a relay takes a
// `ReplyRoom` first and grows it before it holds more (the body it reads, the
// frame it writes): the room counts against the bound like a queued frame,
// and its frame then enters the queue without waiting.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/async/notifier.h"
#include "server/websocket/protocol.h"

namespace vq_server::websocket {

// Messages already written as their text frames; type and ids stay for the
// log. Most hold one message. The lines of a relayed stream that arrive
// together travel as one run: one queue entry for many messages, each still
// written as a frame of its own.
struct OutboundFrame {
  std::string type;
  std::string id;    // of a run: the start every id shares, followed by the index
  std::string text;  // of a run: the messages back to back
  std::vector<std::size_t> ends;  // of a run: where each message ends in text
  std::uint32_t first_index = 0;  // of a run: the index in the first message's id
  bool is_run = false;

  static OutboundFrame of(const WsMessage& message);
  static OutboundFrame run(std::string type, std::string id_prefix, std::uint32_t first_index);

  std::size_t message_count() const { return is_run ? ends.size() : 1; }
  std::string_view message(std::size_t i) const;
  std::string message_id(std::size_t i) const;
};

enum class PushResult { Queued, Full, Closed };

class FrameQueue;

// Bytes a reply holds before it is queued, counted against its queue's
// bound; given back when it is dropped or its frame is queued. A room of no
// queue (default-made) grows at once, bounded by nothing.
class ReplyRoom {
 public:
  ReplyRoom() = default;
  ReplyRoom(ReplyRoom&& other) noexcept;
  ReplyRoom& operator=(ReplyRoom&& other) noexcept;
  ReplyRoom(const ReplyRoom&) = delete;
  ReplyRoom& operator=(const ReplyRoom&) = delete;
  ~ReplyRoom();

  // Waits until `bytes` more fit under the bound; false once the reader is
  // gone (the reply can never be sent). A room grows in any case once
  // nothing is queued and no older room holds anything, so rooms never wait
  // for each other alone.
  boost::asio::awaitable<bool> grow(std::size_t bytes);
  std::size_t bytes() const { return bytes_; }

 private:
  friend class FrameQueue;
  ReplyRoom(std::shared_ptr<FrameQueue> queue, std::uint64_t ticket) : queue_(std::move(queue)), ticket_(ticket) {}
  void release();

  std::shared_ptr<FrameQueue> queue_;
  std::uint64_t ticket_ = 0;
  std::size_t bytes_ = 0;
};

class FrameQueue : public std::enable_shared_from_this<FrameQueue> {
 public:
  explicit FrameQueue(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

  // Waits for room; false (the frame dropped) once the reader is gone.
  boost::asio::awaitable<bool> push(OutboundFrame frame);
  // Never waits: Full when the frame does not fit now.
  PushResult try_push(OutboundFrame frame);
  // Queues the frame in place of the room it was made in, without waiting;
  // false (the frame dropped) once the reader is gone.
  bool push_in(OutboundFrame frame, ReplyRoom room);
  // The next frame, or nothing once every sender is gone and none is left.
  boost::asio::awaitable<std::optional<OutboundFrame>> pop();

  ReplyRoom open_room();

  void add_sender();
  void drop_sender();
  void drop_receiver();
  std::size_t queued_bytes() const;
  // Queued bytes and the bytes of every open room.
  std::size_t held_bytes() const;

 private:
  friend class ReplyRoom;
  PushResult try_push_locked(OutboundFrame& frame);
  boost::asio::awaitable<bool> grow(ReplyRoom& room, std::size_t bytes);
  void release(ReplyRoom& room);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<OutboundFrame> frames_;  // guarded by mutex_
  std::size_t bytes_ = 0;             // guarded by mutex_
  std::size_t room_bytes_ = 0;        // guarded by mutex_: what open rooms hold
  std::map<std::uint64_t, std::size_t> rooms_;  // guarded by mutex_: open rooms' bytes by ticket, oldest first
  std::uint64_t next_ticket_ = 1;     // guarded by mutex_
  std::size_t senders_ = 0;           // guarded by mutex_
  bool receiver_gone_ = false;        // guarded by mutex_
  vq_infra::async::Notifier changed_;
};

// A counted handle of the sending side; copies count as senders too.
class FrameSender {
 public:
  FrameSender() = default;
  explicit FrameSender(std::shared_ptr<FrameQueue> queue);
  FrameSender(const FrameSender& other);
  FrameSender(FrameSender&& other) noexcept = default;
  FrameSender& operator=(FrameSender other) noexcept;
  ~FrameSender();

  boost::asio::awaitable<bool> send(const WsMessage& message) const;
  PushResult try_send(const WsMessage& message) const;
  boost::asio::awaitable<bool> forward(OutboundFrame frame) const;
  // A room for one reply, and the reply made in it (never waits).
  ReplyRoom open_room() const;
  bool forward_in(OutboundFrame frame, ReplyRoom room) const;
  void reset();

 private:
  std::shared_ptr<FrameQueue> queue_;
};

// The one reading side; dropping it fails every later push.
class FrameReceiver {
 public:
  explicit FrameReceiver(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) = delete;
  FrameReceiver(const FrameReceiver&) = delete;
  ~FrameReceiver() {
    if (queue_) queue_->drop_receiver();
  }
  boost::asio::awaitable<std::optional<OutboundFrame>> receive() { return queue_->pop(); }

 private:
  std::shared_ptr<FrameQueue> queue_;
};

// The bound of each queue.
inline constexpr std::size_t kQueueCapacityBytes = 8 * 1024 * 1024;

struct FrameChannel {
  FrameSender sender;
  FrameReceiver receiver;
};
FrameChannel make_frame_channel(std::size_t capacity_bytes = kQueueCapacityBytes);

}  // namespace vq_server::websocket
