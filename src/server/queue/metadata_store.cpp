/*
 * Keeps per-connection metadata as JSON objects keyed by connection id, either in a mutex-guarded
 * map or in Redis under kKeyPrefix. For Redis it also tracks a connection's open readers in a
 * sorted set. Every Redis operation goes through run_once, which opens a connection, runs one
 * command or Lua script and closes it. set swaps the value in one step and reports the object it
 * replaced. remove_registration deletes only while the stored value still names the given
 * registration, and stream_opened, stream_closed and open_streams keep and count reader leases
 * scored by their expiry time in milliseconds.
 */
#include "server/queue/metadata_store.h"

#include <boost/asio/this_coro.hpp>

#include "infra/log/log.h"
#include "infra/redis/connection.h"

namespace vq_server::queue {

namespace {
constexpr const char* kTarget = "vq_server::queue::metadata_store";

// One command on a connection of its own, as every metadata operation does.
asio::awaitable<vq_infra::redis::RedisResult> run_once(const vq_infra::redis::RedisSettings& settings,
                                                       std::vector<std::string> args) {
  // The connection is made on the caller's executor.
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await vq_infra::redis::RedisConnection::connect(ex, settings);
  if (!conn) co_return std::unexpected(conn.error());
  auto reply = co_await (*conn)->command(std::move(args));
  (*conn)->close();
  co_return reply;
}

std::string text_member(const ConnectionMetadata& m, const char* key) {
  auto it = m.find(key);
  // A missing or non-string member reads as an empty string.
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t unix_ms() {
  // This is wall-clock milliseconds since the epoch, used both as lease scores and as the "now"
  // they are compared with.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string readers_key(const std::string& connection_id) { return "agent:readers:" + connection_id; }

// Compare and delete in one step: between a separate read and delete a newer
// registration could land and lose its keys.
constexpr const char* kRemoveRegistration = R"(
local v = redis.call('GET', KEYS[1])
if v and not string.find(v, ARGV[1], 1, true) then return 0 end
redis.call('DEL', unpack(KEYS))
return 1
)";

// Store and give the value replaced in one step.
constexpr const char* kSwapMetadata = R"(
local old = redis.call('GET', KEYS[1])
redis.call('SETEX', KEYS[1], ARGV[1], ARGV[2])
return old
)";

// KEYS[1] is the readers set. ARGV holds the expiry score, the stream, an exclusive "(now" bound
// and the lease in milliseconds. First it drops leases that expired before now, then it adds or
// renews this stream and keeps the whole set alive for one lease. For example, at now 1000 with a
// 30000 ms lease, the stream is scored 31000.
constexpr const char* kAnnounceStream = R"(
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[3])
redis.call('ZADD', KEYS[1], ARGV[1], ARGV[2])
redis.call('PEXPIRE', KEYS[1], ARGV[4])
return 1
)";
}  // namespace

asio::awaitable<ReplacedMetadata> LocalMetadataStore::set(std::string connection_id, ConnectionMetadata metadata,
                                                          std::optional<std::uint64_t>) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(std::move(connection_id), std::move(metadata));
  // A first set reports no previous metadata.
  if (inserted) co_return std::optional<ConnectionMetadata>{};
  // exchange stores the new object and returns the one it replaced.
  co_return std::optional<ConnectionMetadata>(std::exchange(it->second, std::move(metadata)));
}

asio::awaitable<std::expected<std::optional<ConnectionMetadata>, std::string>> LocalMetadataStore::get(
    std::string connection_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(connection_id);
  // An unknown id is a successful read of nothing, not an error.
  if (it == entries_.end()) co_return std::optional<ConnectionMetadata>{};
  co_return std::optional<ConnectionMetadata>(it->second);
}

asio::awaitable<std::expected<void, std::string>> LocalMetadataStore::remove(std::string connection_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(connection_id);
  // Erasing an id that is not there still succeeds.
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<bool, std::string>> LocalMetadataStore::remove_registration(
    std::string connection_id, std::string registration, std::vector<std::string>) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(connection_id);
  // With no entry there is nothing to keep, so this counts as removed.
  if (it == entries_.end()) co_return true;
  const std::string owner = text_member(it->second, kRegistrationMember);
  // An entry without a registration member, or with an empty one, is removed for any caller; one
  // that names another registration is kept.
  if (!owner.empty() && owner != registration) co_return false;
  entries_.erase(it);
  co_return true;
}

std::size_t LocalMetadataStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

asio::awaitable<ReplacedMetadata> RedisMetadataStore::set(std::string connection_id, ConnectionMetadata metadata,
                                                          std::optional<std::uint64_t> ttl_secs) {
  const std::string key = std::string(kKeyPrefix) + connection_id;
  // KEYS[1] is the key, ARGV[1] is the TTL in seconds (kDefaultTtlSecs when none is given) and
  // ARGV[2] is the serialised JSON.
  std::vector<std::string> args{"EVAL", kSwapMetadata, "1", key, std::to_string(ttl_secs.value_or(kDefaultTtlSecs)),
                                vq_infra::json::to_string(metadata)};
  auto reply = co_await run_once(settings_, std::move(args));
  if (!reply) co_return std::unexpected(reply.error());
  VQ_DEBUG(kTarget, "Stored metadata in Redis: {}", key);
  // What another writer left that is no metadata replaced nothing worth naming.
  auto old = reply->is_nil() ? std::nullopt : std::optional(vq_infra::json::parse(reply->str));
  // A previous value that fails to parse, or is not an object, is reported as nothing replaced.
  if (!old || !*old || !(*old)->is_object()) co_return std::optional<ConnectionMetadata>{};
  co_return std::optional<ConnectionMetadata>(std::move(**old));
}

asio::awaitable<std::expected<std::optional<ConnectionMetadata>, std::string>> RedisMetadataStore::get(
    std::string connection_id) {
  std::vector<std::string> args{"GET", std::string(kKeyPrefix) + connection_id};
  auto reply = co_await run_once(settings_, std::move(args));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->is_nil()) co_return std::optional<ConnectionMetadata>{};
  auto parsed = vq_infra::json::parse(reply->str);
  // Unlike set, get reports a stored value that is not a JSON object as an error.
  if (!parsed) co_return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) co_return std::unexpected(std::string("metadata is not a JSON object"));
  co_return std::optional<ConnectionMetadata>(std::move(*parsed));
}

asio::awaitable<std::expected<void, std::string>> RedisMetadataStore::remove(std::string connection_id) {
  const std::string key = std::string(kKeyPrefix) + connection_id;
  std::vector<std::string> args{"DEL", key};
  auto reply = co_await run_once(settings_, std::move(args));
  if (!reply) co_return std::unexpected(reply.error());
  VQ_DEBUG(kTarget, "Deleted metadata from Redis: {}", key);
  co_return std::expected<void, std::string>{};
}

}  // namespace vq_server::queue

namespace vq_server::queue {

asio::awaitable<std::expected<bool, std::string>> RedisMetadataStore::remove_registration(
    std::string connection_id, std::string registration, std::vector<std::string> with) {
  const std::string key = std::string(kKeyPrefix) + connection_id;
  // The metadata key comes first, then the extra keys deleted with it, and the registration is
  // ARGV[1]. The script keeps everything only when the stored value exists and does not contain
  // the registration text. A missing metadata key still lets the extra keys be deleted.
  std::vector<std::string> args{"EVAL", kRemoveRegistration, std::to_string(1 + with.size()), key};
  for (auto& k : with) args.push_back(std::move(k));
  args.push_back(std::move(registration));
  auto reply = co_await run_once(settings_, std::move(args));
  if (!reply) co_return std::unexpected(reply.error());
  // Any reply other than the integer 1 counts as kept.
  const bool removed = reply->integer == 1;
  if (removed)
    VQ_DEBUG(kTarget, "Deleted metadata from Redis: {}", key);
  else
    VQ_INFO(kTarget, "Metadata of {} belongs to a newer request: kept", connection_id);
  co_return removed;
}

asio::awaitable<void> RedisMetadataStore::stream_opened(std::string connection_id, std::string stream,
                                                        std::chrono::milliseconds lease) {
  const auto now = unix_ms();
  std::vector<std::string> args{"EVAL",
                                kAnnounceStream,
                                "1",
                                readers_key(connection_id),
                                std::to_string(now + lease.count()),
                                std::move(stream),
                                "(" + std::to_string(now),
                                std::to_string(lease.count())};
  auto reply = co_await run_once(settings_, std::move(args));
  // A failure is only logged; the caller carries on without the lease.
  if (!reply) VQ_WARN(kTarget, "Failed to record the open stream of {}: {}", connection_id, reply.error());
}

asio::awaitable<void> RedisMetadataStore::stream_closed(std::string connection_id, std::string stream) {
  // This removes the stream's lease at once instead of waiting for it to expire.
  std::vector<std::string> args{"ZREM", readers_key(connection_id), std::move(stream)};
  auto reply = co_await run_once(settings_, std::move(args));
  if (!reply) VQ_WARN(kTarget, "Failed to record the end of a stream of {}: {}", connection_id, reply.error());
}

asio::awaitable<std::expected<std::size_t, std::string>> RedisMetadataStore::open_streams(std::string connection_id) {
  // Only leases scored at or after now are counted, so expired ones that were never pruned are
  // ignored. For example, at now 40000 a lease scored 31000 is not counted.
  std::vector<std::string> args{"ZCOUNT", readers_key(connection_id), std::to_string(unix_ms()), "+inf"};
  auto reply = co_await run_once(settings_, std::move(args));
  if (!reply) co_return std::unexpected(reply.error());
  // A negative integer in the reply is counted as 0.
  co_return static_cast<std::size_t>(std::max<long long>(reply->integer, 0));
}

}  // namespace vq_server::queue
