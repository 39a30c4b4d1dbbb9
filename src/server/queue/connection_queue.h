#pragma once
// The output queue of one agent connection: the output path puts message
// texts in, the event stream takes them out one at a time. In process it is a
// channel; across server instances it is a Redis stream, read over a
// connection of the queue's own and written over one its event loop shares
// among its queues, so a blocking read never holds up a write. A closed
// queue refuses puts and answers reads with `Closed` at once, which ends a
// stream instead of letting it spin.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "infra/async/notifier.h"
#include "infra/async/unbounded_channel.h"
#include "infra/redis/connection.h"

namespace vq_server::queue {

namespace asio = boost::asio;

struct QueueRead {
  enum class Status { Message, Empty, Closed, Failed };
  Status status = Status::Empty;
  std::string text;

  static QueueRead message(std::string t) { return {Status::Message, std::move(t)}; }
  static QueueRead empty() { return {}; }
  static QueueRead closed() { return {Status::Closed, {}}; }
  static QueueRead failed(std::string error) { return {Status::Failed, std::move(error)}; }
};

class ConnectionQueue {
 public:
  virtual ~ConnectionQueue() = default;
  // True when the message was stored.
  virtual asio::awaitable<bool> put(std::string message) = 0;
  // The next message within `timeout_secs`; Empty on a time-out, Failed
  // (with the error as text) when the store cannot be read, Closed once the
  // queue is closed. Cancellable through the caller's slot.
  virtual asio::awaitable<QueueRead> get(double timeout_secs) = 0;
  virtual asio::awaitable<void> close() = 0;
  // Lets go of this object's resources without touching what other server
  // instances share (a Redis stream stays for its writer to delete).
  virtual asio::awaitable<void> detach() { co_await close(); }
  virtual bool is_closed() const = 0;
  // The registration this object writes for or reads: a store shared by
  // several registrations of one connection over time (a Redis stream) tags
  // what this object writes with it and hands this object only what carries
  // it (or no tag). Set before the object is first used.
  virtual void set_registration(std::string) {}
  // The registration set, empty when none was (or the store keeps no tags).
  virtual const std::string& registration() const {
    static const std::string none;
    return none;
  }
};

class LocalConnectionQueue final : public ConnectionQueue {
 public:
  explicit LocalConnectionQueue(const asio::any_io_executor& ex) : channel_(ex) {}
  asio::awaitable<bool> put(std::string message) override;
  asio::awaitable<QueueRead> get(double timeout_secs) override;
  asio::awaitable<void> close() override;
  bool is_closed() const override { return closed_.load(); }

 private:
  vq_infra::async::UnboundedChannel<std::string> channel_;
  std::atomic<bool> closed_{false};
};

class RedisConnectionQueue final : public ConnectionQueue {
 public:
  static constexpr int kStreamTtlSecs = 1800;
  // Entries taken from the stream by one read at most.
  static constexpr int kReadBatch = 256;

  RedisConnectionQueue(asio::any_io_executor ex, std::string stream_key, std::uint64_t max_len,
                       vq_infra::redis::RedisSettings settings);
  ~RedisConnectionQueue() override;
  asio::awaitable<bool> put(std::string message) override;
  asio::awaitable<QueueRead> get(double timeout_secs) override;
  asio::awaitable<void> close() override;
  asio::awaitable<void> detach() override;
  bool is_closed() const override { return closed_.load(); }
  void set_registration(std::string token) override { registration_ = std::move(token); }
  const std::string& registration() const override { return registration_; }

  const std::string& stream_key() const { return stream_key_; }
  // Milliseconds of XREAD BLOCK for a time-out in seconds (truncated; NaN and
  // negatives 0).
  static std::uint64_t block_millis(double timeout_secs);

 private:
  using Connection = std::shared_ptr<vq_infra::redis::RedisConnection>;
  // Writes are short: they share their loop's connection. The blocking read
  // needs a connection of its own.
  enum class Use { Write, BlockingRead };
  // Opens the connection in `slot` when it has none open (logging the
  // queue's first).
  asio::awaitable<std::expected<Connection, std::string>> ensure(Connection& slot, Use use);
  // Marks the queue closed and ends a read that is blocked in Redis.
  void stop_reading();
  asio::awaitable<void> finish(bool delete_stream);
  // The next entry already read from the stream (nothing when none is left);
  // an entry without a payload reads as Empty. Under read_lock_.
  std::optional<QueueRead> take_read();
  QueueRead bad_shape() const;

  asio::any_io_executor executor_;
  std::string stream_key_;
  std::uint64_t max_len_;
  vq_infra::redis::RedisSettings settings_;
  std::string registration_;  // set before first use, then only read
  std::atomic<bool> closed_{false};
  std::atomic<bool> announced_{false};
  vq_infra::async::AsyncMutex write_lock_;
  Connection writer_;  // guarded by write_lock_; the loop's shared connection
  vq_infra::async::AsyncMutex read_lock_;
  Connection reader_;                // guarded by read_lock_
  std::mutex reader_ref_mutex_;
  Connection reader_ref_;            // guarded by reader_ref_mutex_: the reader, for stop_reading
  std::string last_id_ = "0-0";      // guarded by read_lock_
  // Guarded by read_lock_: read, not yet handed out. A list, as a deque
  // allocates room for a dozen entries even while empty, which a held
  // stream's queue nearly always is.
  std::list<std::optional<std::string>> read_ahead_;
  bool touched_ = false;             // guarded by write_lock_: this object wrote or read the stream
};

}  // namespace vq_server::queue
