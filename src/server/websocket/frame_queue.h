#pragma once
// The two per-connection queues of outgoing frames (replies on their way to
// the forwarder, everything on its way to the socket). Each is bounded by the
// bytes it holds, so a slow socket makes the relays wait instead of growing
// memory without end; a frame larger than the bound still passes alone.
//
// Senders are counted: the reader learns the end once every sender is gone
// and the queue is empty. Once the reader is gone every push fails at once,
// waiting pushes included.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

  // Waits for room; false (the frame dropped) once the reader is gone.
  boost::asio::awaitable<bool> push(OutboundFrame frame);
  // Never waits: Full when the frame does not fit now.
  PushResult try_push(OutboundFrame frame);
  // The next frame, or nothing once every sender is gone and none is left.
  boost::asio::awaitable<std::optional<OutboundFrame>> pop();

  void add_sender();
  void drop_sender();
  void drop_receiver();
  std::size_t queued_bytes() const;

 private:
  PushResult try_push_locked(OutboundFrame& frame);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<OutboundFrame> frames_;  // guarded by mutex_
  std::size_t bytes_ = 0;             // guarded by mutex_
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
