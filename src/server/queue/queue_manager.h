#pragma once
// The process-wide registry of agent connections: connection id to output
// queue (cached here) and to its metadata (in the metadata store). In Redis
// mode an instance that did not register a connection still finds it through
// its metadata and reads the same Redis stream with a queue object of its own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/queue/connection_queue.h"
#include "server/queue/metadata_store.h"

namespace vq_server::queue {

struct QueueSettings {
  std::string queue_type = "local";  // MESSAGE_QUEUE_TYPE as read
  std::string stream_prefix = "agent:stream:";
  std::uint64_t max_stream_length = 1000;
  vq_infra::redis::RedisSettings redis;

  bool redis_mode() const { return queue_type == "redis"; }
  // MESSAGE_QUEUE_TYPE, MESSAGE_QUEUE_STREAM_PREFIX, MESSAGE_QUEUE_MAX_STREAM_LENGTH
  // and the REDIS_* settings, read now.
  static QueueSettings from_env();
};

// A queue for a new connection, by the environment as it is now.
std::shared_ptr<ConnectionQueue> create_connection_queue(const asio::any_io_executor& ex,
                                                         const std::string& connection_id);

// A connection's registration: the token the metadata carries and the queue
// tags what it writes with, and the registration it replaced, if any.
struct Registration {
  std::string token;
  std::optional<std::string> replaced;
};

// The registration a connection's metadata names, empty when none.
std::string registration_of(const ConnectionMetadata& metadata);

class QueueManager {
 public:
  explicit QueueManager(QueueSettings settings);
  // Made on first use from the environment; the mode is fixed from then on.
  static QueueManager& global();

  const QueueSettings& settings() const { return settings_; }

  // Registers `queue` as the connection's, replacing an earlier one. The
  // queue is cached only once the metadata is stored: a registration that
  // fails leaves nothing behind.
  asio::awaitable<std::expected<Registration, std::string>> register_queue(const std::string& connection_id,
                                                                           std::shared_ptr<ConnectionQueue> queue,
                                                                           ConnectionMetadata metadata);
  // Nothing (null) when the connection is not known here nor, in Redis mode,
  // registered anywhere.
  asio::awaitable<std::expected<std::shared_ptr<ConnectionQueue>, std::string>> get_queue(
      const std::string& connection_id);
  // In Redis mode: the queue that reads `registration`, which the metadata
  // names now. `queue` (what get_queue gave) when it reads that one, else a
  // new reader for it, cached in its place; a replaced reader of an earlier
  // registration is let go of, which ends a stream still reading it.
  asio::awaitable<std::shared_ptr<ConnectionQueue>> reader_of(const std::string& connection_id,
                                                              std::shared_ptr<ConnectionQueue> queue,
                                                              const std::string& registration);
  // True when the message went into the connection's queue.
  asio::awaitable<std::expected<bool, std::string>> send_message(const std::string& connection_id,
                                                                 const Json& message);
  asio::awaitable<std::expected<std::optional<ConnectionMetadata>, std::string>> get_metadata(
      const std::string& connection_id);
  // Closes the queue and removes it and its metadata. With a registration,
  // only what that registration made goes: a newer request's queue,
  // metadata and stream stay.
  asio::awaitable<std::expected<void, std::string>> unregister_queue(
      const std::string& connection_id, std::optional<std::string> registration = std::nullopt);
  // Drops the cached queue object if it is still `queue`, releasing its
  // resources but nothing shared with other instances.
  asio::awaitable<void> forget(const std::string& connection_id, const std::shared_ptr<ConnectionQueue>& queue);

  std::size_t cached() const;
  MetadataStore& metadata_store() { return *metadata_store_; }

 private:
  QueueSettings settings_;
  std::shared_ptr<MetadataStore> metadata_store_;
  mutable std::mutex mutex_;
  struct Cached {
    std::shared_ptr<ConnectionQueue> queue;
    std::string registration;  // the one it writes for or reads
    bool reader = false;       // made here only to read another instance's writing
  };
  std::shared_ptr<ConnectionQueue> make_reader(const asio::any_io_executor& ex, const std::string& connection_id,
                                               const std::string& registration) const;
  std::map<std::string, Cached> cache_;  // guarded by mutex_
};

}  // namespace vq_server::queue
