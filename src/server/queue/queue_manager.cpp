/*
 * Keeps a registry that maps each agent connection to the queue its output goes through and to a
 * metadata record in the metadata store, which is in-process or in Redis according to
 * MESSAGE_QUEUE_TYPE. register_queue stores the metadata first, tagged with a fresh registration
 * token, and only then caches the queue. get_queue and reader_of let an instance that never
 * registered a connection build a reader of the same Redis stream from that metadata.
 * unregister_queue and forget drop cache entries; unregister_queue also removes the metadata and,
 * in Redis mode, the stream, for the registration it names. The cache is guarded by mutex_, which
 * is released before each co_await.
 */
#include "server/queue/queue_manager.h"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <charconv>
#include <cstdlib>

#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

namespace vq_server::queue {

namespace {
// Log target for every message this file writes.
constexpr const char* kTarget = "vq_server::queue::queue_manager";

// Gives the setting as a string, or nullopt when env_setting returns null, so callers can apply
// value_or defaults.
std::optional<std::string> env(const char* name) {
  const char* v = vq_infra::process::env_setting(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Parses an unsigned decimal, allowing one leading '+', and returns fallback for anything else:
// "+25" gives 25, while "", "+", "12x", "-3" or a value past the uint64 range give fallback. An
// unset variable (nullopt) also gives fallback.
std::uint64_t parse_u64_or(std::optional<std::string> text, std::uint64_t fallback) {
  if (!text) return fallback;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return fallback;
  return v;
}

// The stream key is the prefix joined to the connection id, so with the default prefix connection
// "c1" uses "agent:stream:c1"; unregister_queue builds the same key to remove it.
std::shared_ptr<ConnectionQueue> make_redis_queue(const asio::any_io_executor& ex, const QueueSettings& s,
                                                  const std::string& connection_id) {
  return std::make_shared<RedisConnectionQueue>(ex, s.stream_prefix + connection_id, s.max_stream_length, s.redis);
}
}  // namespace

// Returns empty for non-object metadata, for a missing member and for a non-string one, so callers
// can treat empty as naming no registration.
std::string registration_of(const ConnectionMetadata& metadata) {
  if (!metadata.is_object()) return {};
  auto it = metadata.find(kRegistrationMember);
  return it != metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Each unset variable keeps its default: local mode, prefix "agent:stream:", 1000 entries. An
// unparsable length also gives 1000.
QueueSettings QueueSettings::from_env() {
  QueueSettings s;
  s.queue_type = env("MESSAGE_QUEUE_TYPE").value_or("local");
  s.stream_prefix = env("MESSAGE_QUEUE_STREAM_PREFIX").value_or("agent:stream:");
  s.max_stream_length = parse_u64_or(env("MESSAGE_QUEUE_MAX_STREAM_LENGTH"), 1000);
  s.redis = vq_infra::redis::RedisSettings::from_env();
  return s;
}

// Reads the environment anew on every call, independently of the settings fixed in
// QueueManager::global(), and builds a Redis queue only when MESSAGE_QUEUE_TYPE is exactly
// "redis".
std::shared_ptr<ConnectionQueue> create_connection_queue(const asio::any_io_executor& ex,
                                                         const std::string& connection_id) {
  auto s = QueueSettings::from_env();
  if (!s.redis_mode()) return std::make_shared<LocalConnectionQueue>(ex);
  return make_redis_queue(ex, s, connection_id);
}

// The store kind is chosen once, here, from the mode; settings_ is not re-read afterwards.
QueueManager::QueueManager(QueueSettings settings) : settings_(std::move(settings)) {
  if (settings_.redis_mode())
    metadata_store_ = std::make_shared<RedisMetadataStore>(settings_.redis);
  else
    metadata_store_ = std::make_shared<LocalMetadataStore>();
  VQ_INFO(kTarget, "QueueManager initialized (singleton): queue_type={}, metadata_store={}", settings_.queue_type,
          settings_.redis_mode() ? "RedisMetadataStore" : "LocalMetadataStore");
}

// The function-local static is initialized exactly once, even when several threads make the first
// call together.
QueueManager& QueueManager::global() {
  // Never destroyed: queues may still be referenced by tasks at exit.
  static QueueManager* manager = new QueueManager(QueueSettings::from_env());
  return *manager;
}

std::shared_ptr<ConnectionQueue> QueueManager::make_reader(const asio::any_io_executor& ex,
                                                           const std::string& connection_id,
                                                           const std::string& registration) const {
  // Copies the fixed settings but takes max_stream_length from the environment as it is at this
  // call, so each new reader uses the current length while mode, prefix and Redis settings stay
  // those of construction.
  QueueSettings fresh = settings_;
  fresh.max_stream_length = QueueSettings::from_env().max_stream_length;
  auto queue = make_redis_queue(ex, fresh, connection_id);
  // Tagging the reader with the registration it reads lets reader_of and register_queue compare it
  // with the registration the metadata now names.
  queue->set_registration(registration);
  return queue;
}

asio::awaitable<std::expected<Registration, std::string>> QueueManager::register_queue(
    const std::string& connection_id, std::shared_ptr<ConnectionQueue> queue, ConnectionMetadata metadata) {
  // A fresh random UUID string per call, so two registrations of one connection never share a
  // token; replaced stays empty until the store reports a predecessor.
  Registration registration{boost::uuids::to_string(boost::uuids::random_generator()()), std::nullopt};
  queue->set_registration(registration.token);
  // Only object metadata carries the token. Other JSON is stored as given, and registration_of
  // then reports no registration for it.
  if (metadata.is_object()) metadata[kRegistrationMember] = registration.token;
  // No TTL is passed, leaving the lifetime to the store.
  auto stored = co_await metadata_store_->set(connection_id, std::move(metadata), std::nullopt);
  if (!stored) {
    // A swap that timed out may still have run: the metadata must not keep
    // naming a registration nobody owns (streams would skip the running
    // agent's entries as foreign). It goes only if it names this one.
    auto removed = co_await metadata_store_->remove_registration(connection_id, registration.token, {});
    if (!removed) VQ_WARN(kTarget, "Could not clear a failed registration of {}: {}", connection_id, removed.error());
    co_return std::unexpected(stored.error());
  }
  // Example: if the record just replaced held registration "a", registration.replaced becomes "a".
  // An earlier record without a string registration leaves it empty.
  if (*stored)
    if (auto earlier = registration_of(**stored); !earlier.empty()) registration.replaced = std::move(earlier);
  Cached replaced;
  {
    std::lock_guard lock(mutex_);
    // The new entry always replaces whatever was cached and is marked as not a reader, since this
    // instance writes for it. The old entry comes back for the detach check below.
    replaced = std::exchange(cache_[connection_id], Cached{std::move(queue), registration.token, false});
  }
  // A stream still reading the replaced object (another instance's request,
  // read here) ends now instead of taking that request's end for this one's.
  // One that already reads this registration (a stream opened between the
  // swap and here) goes on.
  if (replaced.queue && replaced.registration != registration.token) co_await replaced.queue->detach();
  VQ_DEBUG(kTarget, "Registered queue for connection {}", connection_id);
  co_return registration;
}

asio::awaitable<std::expected<std::shared_ptr<ConnectionQueue>, std::string>> QueueManager::get_queue(
    const std::string& connection_id) {
  {
    std::lock_guard lock(mutex_);
    // A cached entry is returned without consulting the store, even a reader of a registration
    // replaced since; reader_of is what catches that case.
    if (auto it = cache_.find(connection_id); it != cache_.end()) co_return it->second.queue;
  }
  auto metadata = co_await metadata_store_->get(connection_id);
  // A store failure is passed through as the error, unlike a missing record, which gives a null
  // queue.
  if (!metadata) co_return std::unexpected(metadata.error());
  if (!*metadata) {
    VQ_DEBUG(kTarget, "No metadata found for connection {}", connection_id);
    co_return std::shared_ptr<ConnectionQueue>{};
  }
  // In local mode a queue exists only in this process's cache, so metadata without a cached queue
  // cannot be served.
  if (!settings_.redis_mode()) {
    VQ_WARN(kTarget, "Metadata exists but no queue in cache for local mode: {}", connection_id);
    co_return std::shared_ptr<ConnectionQueue>{};
  }
  VQ_INFO(kTarget, "Creating Redis queue instance on-demand for {} (multi-instance scenario)", connection_id);
  std::string registration = registration_of(**metadata);
  // The reader reads whichever registration the metadata names at this moment, possibly an empty
  // one.
  auto queue = make_reader(co_await asio::this_coro::executor, connection_id, registration);
  std::lock_guard lock(mutex_);
  // Two readers arriving together share the first object made.
  auto [it, inserted] = cache_.try_emplace(connection_id, Cached{queue, std::move(registration), true});
  // If another coroutine cached an entry while the store was being read, the reader made here is
  // dropped and that entry is returned.
  co_return it->second.queue;
}

asio::awaitable<std::shared_ptr<ConnectionQueue>> QueueManager::reader_of(const std::string& connection_id,
                                                                          std::shared_ptr<ConnectionQueue> queue,
                                                                          const std::string& registration) {
  // In local mode, or when the given queue already reads the requested registration, that queue is
  // returned unchanged.
  if (!settings_.redis_mode() || queue->registration() == registration) co_return queue;
  VQ_INFO(kTarget, "Connection {} was registered again since its queue was cached here: reading the new registration",
          connection_id);
  auto fresh = make_reader(co_await asio::this_coro::executor, connection_id, registration);
  std::shared_ptr<ConnectionQueue> stale;
  {
    std::lock_guard lock(mutex_);
    // An entry forgotten since get_queue is simply filled with the new reader.
    auto [it, inserted] = cache_.try_emplace(connection_id, Cached{fresh, registration, true});
    if (!inserted) {
      // Changed since get_queue (another stream, a registration here): what
      // is cached now is the newest.
      if (it->second.queue != queue) co_return it->second.queue;
      // The session of a queue registered here lets go of it when it ends.
      if (it->second.reader) stale = std::move(it->second.queue);
      it->second = Cached{fresh, registration, true};
    }
  }
  // The detach runs after the lock is released. A non-reader entry that was overwritten is not
  // detached here.
  if (stale) co_await stale->detach();
  co_return fresh;
}

asio::awaitable<std::expected<bool, std::string>> QueueManager::send_message(const std::string& connection_id,
                                                                             const Json& message) {
  // Goes through get_queue, so in Redis mode a message for a connection registered elsewhere is
  // written through a reader created on demand.
  auto queue = co_await get_queue(connection_id);
  if (!queue) co_return std::unexpected(queue.error());
  bool stored = false;
  // With no queue known (null), stored stays false and the message counts as not sent.
  if (*queue) stored = co_await (*queue)->put(vq_infra::json::to_string(message));
  if (stored) co_return true;
  // The type name defaults to "message" when message_type is absent or not a string. Only
  // streaming_message failures go unlogged, e.g. {"message_type":"streaming_message"}.
  const Json* type = message.is_object() && message.contains("message_type") ? &message["message_type"] : nullptr;
  const std::string name = type && type->is_string() ? type->get<std::string>() : "message";
  if (name != "streaming_message")
    VQ_ERROR(kTarget, "Failed to send message to queue {} with msg: {}", connection_id,
             vq_infra::json::to_string_pretty(message));
  co_return false;
}

asio::awaitable<std::expected<std::optional<ConnectionMetadata>, std::string>> QueueManager::get_metadata(
    const std::string& connection_id) {
  co_return co_await metadata_store_->get(connection_id);
}

asio::awaitable<std::expected<void, std::string>> QueueManager::unregister_queue(
    const std::string& connection_id, std::optional<std::string> registration) {
  std::shared_ptr<ConnectionQueue> queue;
  {
    std::lock_guard lock(mutex_);
    // Without a registration any cached entry goes. With one, only an entry tagged with that exact
    // token goes, so a newer registration's queue stays cached.
    if (auto it = cache_.find(connection_id);
        it != cache_.end() && (!registration || it->second.registration == *registration)) {
      queue = std::move(it->second.queue);
      cache_.erase(it);
    }
  }
  if (queue) {
    VQ_INFO(kTarget, "Closing queue for connection {}", connection_id);
    // The shared stream goes below, with the metadata, and only if it is
    // still this registration's.
    if (registration)
      co_await queue->detach();
    else
      co_await queue->close();
    queue.reset();
  } else {
    VQ_INFO(kTarget, "Queue not found in cache (already deleted by another instance or cleanup): {}", connection_id);
  }
  if (!registration) {
    // Without a registration the metadata is removed whatever registration it names.
    auto removed = co_await metadata_store_->remove(connection_id);
    if (!removed) co_return std::unexpected(removed.error());
  } else {
    std::vector<std::string> with;
    // The stream key is passed only in Redis mode, so the stream is deleted along with the
    // metadata, and only while the metadata still names this registration. A false result, meaning
    // a newer registration holds it, is not an error.
    if (settings_.redis_mode()) with.push_back(settings_.stream_prefix + connection_id);
    auto removed = co_await metadata_store_->remove_registration(connection_id, *registration, std::move(with));
    if (!removed) co_return std::unexpected(removed.error());
  }
  VQ_INFO(kTarget, "Unregistered queue for connection {}", connection_id);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> QueueManager::forget(const std::string& connection_id,
                                           const std::shared_ptr<ConnectionQueue>& queue) {
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(connection_id);
    // Pointers are compared, so a queue that was registered or read anew since the caller got this
    // one stays cached.
    if (it == cache_.end() || it->second.queue != queue) co_return;
    cache_.erase(it);
  }
  // The detach runs outside the lock and, unlike close, removes nothing shared with other
  // instances.
  co_await queue->detach();
}

std::size_t QueueManager::cached() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

}  // namespace vq_server::queue
