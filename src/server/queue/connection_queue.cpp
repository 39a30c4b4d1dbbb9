/*
 * Implements two connection output queues: one in process over an unbounded channel, and one over
 * a Redis stream. The Redis queue writes XADD plus EXPIRE under write_lock_ on the loop's shared
 * connection. It reads with a blocking XREAD under read_lock_ on a connection of its own, keeping
 * a batch of entries in read_ahead_ and advancing last_id_. closed_ is checked before and after
 * each lock and after the blocking read, so a close that lands while a call waits turns that
 * call's result into Closed. close and detach both stop the reader first and then drop the writer,
 * and only close deletes the stream.
 */
#include "server/queue/connection_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <limits>

#include "infra/log/log.h"
#include "infra/redis/shared_connection.h"

namespace vq_server::queue {

namespace {
constexpr const char* kTarget = "vq_server::queue::message_queue";

// Unlocks an AsyncMutex when the scope ends.
struct Unlock {
  vq_infra::async::AsyncMutex& m;
  // The guard is built right after the lock is taken, so every co_return below releases it.
  ~Unlock() { m.unlock(); }
};
}  // namespace

// ---- in process ----

asio::awaitable<bool> LocalConnectionQueue::put(std::string message) {
  if (closed_) {
    VQ_WARN(kTarget, "Attempted to put message into closed queue");
    co_return false;
  }
  // The push can still fail if the channel was closed after the closed_ check.
  if (!channel_.push(std::move(message))) {
    VQ_ERROR(kTarget, "Failed to put message into local queue: {}", "channel closed");
    co_return false;
  }
  co_return true;
}

asio::awaitable<QueueRead> LocalConnectionQueue::get(double timeout_secs) {
  if (closed_) co_return QueueRead::closed();
  // Zero, negative and NaN timeouts become 0, because NaN also fails "> 0". The one-day cap keeps
  // duration_cast from overflowing; for example, 2.5 becomes 2.5 seconds.
  if (!(timeout_secs > 0)) timeout_secs = 0;
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(timeout_secs, 86400.0)));
  // The channel's own timed wait: a stream idle between two keep-alives
  // holds one wait, not a task of its own.
  auto popping = channel_.pop_for(timeout);
  auto [status, value] = co_await std::move(popping);
  if (status == vq_infra::async::PopStatus::Value) co_return QueueRead::message(std::move(*value));
  // A time-out that ends after close() ran reports Closed, not Empty.
  if (closed_ || status == vq_infra::async::PopStatus::Closed) co_return QueueRead::closed();
  co_return QueueRead::empty();
}

asio::awaitable<void> LocalConnectionQueue::close() {
  // closed_ is set before the channel is closed, so the reader that wakes sees the queue closed.
  closed_ = true;
  channel_.close();  // wakes a waiting reader, which then sees the queue closed
  co_return;
}

// ---- Redis stream ----

RedisConnectionQueue::RedisConnectionQueue(asio::any_io_executor ex, std::string stream_key, std::uint64_t max_len,
                                           vq_infra::redis::RedisSettings settings)
    : executor_(std::move(ex)), stream_key_(std::move(stream_key)), max_len_(max_len), settings_(std::move(settings)) {}

RedisConnectionQueue::~RedisConnectionQueue() = default;

std::uint64_t RedisConnectionQueue::block_millis(double timeout_secs) {
  // Examples: 1.5 seconds gives 1500, 0.0009 gives 0, and -3 gives 0.
  const double ms = std::trunc(timeout_secs * 1000.0);
  if (std::isnan(ms) || ms < 0) return 0;
  // Any value at or above 2^64 cannot be converted, so it saturates at the largest uint64.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

asio::awaitable<std::expected<RedisConnectionQueue::Connection, std::string>> RedisConnectionQueue::ensure(
    Connection& slot, Use use) {
  // An open connection already in the slot is reused; an empty or closed slot gets a new one.
  if (slot && slot->is_open()) co_return slot;
  std::expected<Connection, std::string> connected;
  if (use == Use::Write)
    connected = co_await vq_infra::redis::shared_connection(executor_, settings_);
  else
    connected = co_await vq_infra::redis::RedisConnection::connect(executor_, settings_);
  if (!connected) co_return std::unexpected(connected.error());
  slot = *connected;
  // exchange lets only the first successful connect of this object log.
  if (!announced_.exchange(true)) VQ_INFO(kTarget, "Initialized Redis client for stream: {}", stream_key_);
  co_return slot;
}

asio::awaitable<bool> RedisConnectionQueue::put(std::string message) {
  if (closed_) {
    VQ_WARN(kTarget, "Attempted to put message into closed stream: {}", stream_key_);
    co_return false;
  }
  co_await write_lock_.lock();
  Unlock unlock{write_lock_};
  // This is checked again because close() may have run while this call waited for the lock.
  if (closed_) {
    VQ_WARN(kTarget, "Attempted to put message into closed stream: {}", stream_key_);
    co_return false;
  }
  auto conn = co_await ensure(writer_, Use::Write);
  if (!conn) {
    VQ_ERROR(kTarget, "Failed to initialize Redis client: {}", conn.error());
    co_return false;
  }
  // This makes finish() delete the stream later, even after writer_ has been let go.
  touched_ = true;
  // The entry and its renewed expiry go out together: one round trip a message.
  std::vector<std::string> xadd{"XADD", stream_key_, "MAXLEN", "~", std::to_string(max_len_), "*",
                                "payload", std::move(message)};
  if (!registration_.empty()) {
    xadd.emplace_back("registration");
    xadd.push_back(registration_);
  }
  std::vector<std::vector<std::string>> commands{std::move(xadd),
                                                 {"EXPIRE", stream_key_, std::to_string(kStreamTtlSecs)}};
  auto replies = co_await (*conn)->pipeline(std::move(commands));
  // Only the XADD reply decides the result.
  if (!replies[0]) {
    VQ_ERROR(kTarget, "Failed to write to Redis stream {}: {}", stream_key_, replies[0].error());
    co_return false;
  }
  co_return true;
}

asio::awaitable<QueueRead> RedisConnectionQueue::get(double timeout_secs) {
  if (closed_) co_return QueueRead::closed();
  co_await read_lock_.lock();
  Unlock unlock{read_lock_};
  if (closed_) co_return QueueRead::closed();
  // Entries left over from an earlier batch are handed out before any round trip to Redis.
  if (auto next = take_read()) co_return std::move(*next);
  auto conn = co_await ensure(reader_, Use::BlockingRead);
  if (!conn) {
    VQ_ERROR(kTarget, "Failed to initialize Redis client: {}", conn.error());
    co_return QueueRead::failed(conn.error());
  }
  {
    // The reader is published so that stop_reading, which does not take read_lock_, can close it.
    std::lock_guard lock(reader_ref_mutex_);
    reader_ref_ = *conn;
  }
  if (closed_) co_return QueueRead::closed();  // a close that came before the reader was visible
  // Entries already in the stream come in one reply; the rest of them wait
  // in this object for the next reads.
  const std::uint64_t block = block_millis(timeout_secs);
  // last_id_ starts at "0-0", so the first read gets the stream from its beginning. Later reads
  // return only entries after the last id seen.
  std::vector<std::string> xread{"XREAD", "BLOCK", std::to_string(block),
                                 "COUNT", std::to_string(kReadBatch), "STREAMS", stream_key_, last_id_};
  // Redis holds the reply for the block time (without end for 0): the time
  // limit of the connection counts from there.
  constexpr std::uint64_t kDayMs = 86'400'000;
  // A block of 0 gets no connection time limit; any other block is capped at one day.
  const auto blocking = block == 0 ? vq_infra::redis::RedisConnection::kNoLimit
                                   : std::chrono::milliseconds(std::min(block, kDayMs));
  auto reply = co_await (*conn)->command(std::move(xread), blocking);
  // A reply that arrives after a close is dropped and last_id_ stays where it was.
  if (closed_) co_return QueueRead::closed();
  if (!reply) {
    VQ_ERROR(kTarget, "Failed to read from Redis stream {}: {}", stream_key_, reply.error());
    co_return QueueRead::failed(reply.error());
  }
  // A nil reply means the block time passed with no new entry.
  if (reply->is_nil()) co_return QueueRead::empty();
  // [[key, [[id, [field, value, ...]], ...]], ...]
  if (reply->elements.empty() || reply->elements[0].elements.size() < 2) co_return bad_shape();
  for (auto& entry : reply->elements[0].elements[1].elements) {
    if (entry.elements.size() < 2) co_return bad_shape();
    // last_id_ moves past every entry, foreign ones included, so none is read twice.
    last_id_ = std::move(entry.elements[0].str);
    auto& fields = entry.elements[1].elements;
    // An entry without a payload reads as an empty read, as it always has.
    std::optional<std::string> payload;
    bool foreign = false;
    // Fields go in name/value pairs; an odd trailing name is ignored.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      if (fields[i].str == "payload") payload = std::move(fields[i + 1].str);
      // Written for an earlier (or later) request on the same connection,
      // which may still be stopping: not this reader's.
      if (fields[i].str == "registration" && !registration_.empty() && fields[i + 1].str != registration_)
        foreign = true;
    }
    // A kept entry without a payload stays as nullopt and later reads as Empty.
    if (!foreign) read_ahead_.push_back(std::move(payload));
  }
  // A batch made only of foreign entries ends as an Empty read.
  if (auto next = take_read()) co_return std::move(*next);
  co_return QueueRead::empty();
}

QueueRead RedisConnectionQueue::bad_shape() const {
  VQ_ERROR(kTarget, "Failed to read from Redis stream {}: {}", stream_key_, "unexpected reply shape");
  return QueueRead::failed("unexpected reply shape");
}

std::optional<QueueRead> RedisConnectionQueue::take_read() {
  if (read_ahead_.empty()) return std::nullopt;
  auto payload = std::move(read_ahead_.front());
  read_ahead_.pop_front();
  return payload ? QueueRead::message(std::move(*payload)) : QueueRead::empty();
}

void RedisConnectionQueue::stop_reading() {
  // closed_ is set before the reader is closed, so a get that returns from its failed XREAD
  // reports Closed rather than Failed.
  closed_ = true;
  std::lock_guard lock(reader_ref_mutex_);
  if (reader_ref_) reader_ref_->close();
}

asio::awaitable<void> RedisConnectionQueue::finish(bool delete_stream) {
  stop_reading();
  co_await write_lock_.lock();
  Unlock unlock{write_lock_};
  // The stream is deleted only when this object holds a writer or has put to it.
  if (delete_stream && (writer_ || touched_)) {
    auto conn = co_await ensure(writer_, Use::Write);
    // A connect failure becomes the delete's error; on success the placeholder is replaced by the
    // DEL reply.
    vq_infra::redis::RedisResult deleted = std::unexpected(conn ? std::string() : conn.error());
    if (conn) {
      std::vector<std::string> del{"DEL", stream_key_};
      deleted = co_await (*conn)->command(std::move(del));
    }
    if (deleted)
      VQ_INFO(kTarget, "Deleted Redis stream: {}", stream_key_);
    else
      VQ_WARN(kTarget, "Failed to delete Redis stream {}: {}", stream_key_, deleted.error());
  }
  writer_.reset();  // shared with the loop's other queues: let go of it, never close it
  touched_ = false;
  std::lock_guard lock(reader_ref_mutex_);
  reader_ref_.reset();
}

// close removes the stream, while detach leaves it for its writer to delete.
asio::awaitable<void> RedisConnectionQueue::close() { co_await finish(true); }
asio::awaitable<void> RedisConnectionQueue::detach() { co_await finish(false); }

}  // namespace vq_server::queue
