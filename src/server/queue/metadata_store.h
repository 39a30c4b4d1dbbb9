#pragma once
// The small record kept per agent connection (ids of the agent, chat, user,
// ...): in memory for a single server, as an expiring Redis key when several
// instances share the sessions.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "infra/json/json.h"
#include "infra/redis/settings.h"

namespace vq_server::queue {

namespace asio = boost::asio;
using Json = vq_infra::json::Json;
// A JSON object.
using ConnectionMetadata = Json;

class MetadataStore {
 public:
  virtual ~MetadataStore() = default;
  virtual asio::awaitable<std::expected<void, std::string>> set(std::string connection_id, ConnectionMetadata metadata,
                                                                std::optional<std::uint64_t> ttl_secs) = 0;
  virtual asio::awaitable<std::expected<std::optional<ConnectionMetadata>, std::string>> get(
      std::string connection_id) = 0;
  virtual asio::awaitable<std::expected<void, std::string>> remove(std::string connection_id) = 0;
};

class LocalMetadataStore final : public MetadataStore {
 public:
  asio::awaitable<std::expected<void, std::string>> set(std::string connection_id, ConnectionMetadata metadata,
                                                        std::optional<std::uint64_t> ttl_secs) override;
  asio::awaitable<std::expected<std::optional<ConnectionMetadata>, std::string>> get(
      std::string connection_id) override;
  asio::awaitable<std::expected<void, std::string>> remove(std::string connection_id) override;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ConnectionMetadata> entries_;  // guarded by mutex_
};

class RedisMetadataStore final : public MetadataStore {
 public:
  static constexpr std::string_view kKeyPrefix = "agent:metadata:";
  static constexpr std::uint64_t kDefaultTtlSecs = 900;

  explicit RedisMetadataStore(vq_infra::redis::RedisSettings settings) : settings_(std::move(settings)) {}
  asio::awaitable<std::expected<void, std::string>> set(std::string connection_id, ConnectionMetadata metadata,
                                                        std::optional<std::uint64_t> ttl_secs) override;
  asio::awaitable<std::expected<std::optional<ConnectionMetadata>, std::string>> get(
      std::string connection_id) override;
  asio::awaitable<std::expected<void, std::string>> remove(std::string connection_id) override;

 private:
  vq_infra::redis::RedisSettings settings_;
};

}  // namespace vq_server::queue
