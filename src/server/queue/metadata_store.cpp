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
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await vq_infra::redis::RedisConnection::connect(ex, settings);
  if (!conn) co_return std::unexpected(conn.error());
  auto reply = co_await (*conn)->command(std::move(args));
  (*conn)->close();
  co_return reply;
}
}  // namespace

asio::awaitable<std::expected<void, std::string>> LocalMetadataStore::set(std::string connection_id,
                                                                          ConnectionMetadata metadata,
                                                                          std::optional<std::uint64_t>) {
  std::lock_guard lock(mutex_);
  entries_[std::move(connection_id)] = std::move(metadata);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::optional<ConnectionMetadata>, std::string>> LocalMetadataStore::get(
    std::string connection_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(connection_id);
  if (it == entries_.end()) co_return std::optional<ConnectionMetadata>{};
  co_return std::optional<ConnectionMetadata>(it->second);
}

asio::awaitable<std::expected<void, std::string>> LocalMetadataStore::remove(std::string connection_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(connection_id);
  co_return std::expected<void, std::string>{};
}

std::size_t LocalMetadataStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

asio::awaitable<std::expected<void, std::string>> RedisMetadataStore::set(std::string connection_id,
                                                                          ConnectionMetadata metadata,
                                                                          std::optional<std::uint64_t> ttl_secs) {
  const std::string key = std::string(kKeyPrefix) + connection_id;
  std::vector<std::string> args{"SETEX", key, std::to_string(ttl_secs.value_or(kDefaultTtlSecs)),
                                vq_infra::json::to_string(metadata)};
  auto reply = co_await run_once(settings_, std::move(args));
  if (!reply) co_return std::unexpected(reply.error());
  VQ_DEBUG(kTarget, "Stored metadata in Redis: {}", key);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::optional<ConnectionMetadata>, std::string>> RedisMetadataStore::get(
    std::string connection_id) {
  std::vector<std::string> args{"GET", std::string(kKeyPrefix) + connection_id};
  auto reply = co_await run_once(settings_, std::move(args));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->is_nil()) co_return std::optional<ConnectionMetadata>{};
  auto parsed = vq_infra::json::parse(reply->str);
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
