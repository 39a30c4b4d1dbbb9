#pragma once
// The small record kept per agent connection (ids of the agent, chat, user,
// ...): in memory for a single server, as an expiring Redis key when several
// instances share the sessions.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infra/json/json.h"
#include "infra/redis/settings.h"

namespace vq_server::queue {

namespace asio = boost::asio;
using Json = vq_infra::json::Json;
// A JSON object.
using ConnectionMetadata = Json;
// The metadata member naming the registration the metadata belongs to.
inline constexpr const char* kRegistrationMember = "registration";

// The result of a `set`: the metadata it replaced, if any.
using ReplacedMetadata = std::expected<std::optional<ConnectionMetadata>, std::string>;

class MetadataStore {
 public:
  virtual ~MetadataStore() = default;
  // Stores the metadata and gives the one it replaced, in one step: two
  // registrations of a connection racing on different instances each learn
  // exactly which one they replaced.
  virtual asio::awaitable<ReplacedMetadata> set(std::string connection_id, ConnectionMetadata metadata,
                                                std::optional<std::uint64_t> ttl_secs) = 0;
  virtual asio::awaitable<std::expected<std::optional<ConnectionMetadata>, std::string>> get(
      std::string connection_id) = 0;
  virtual asio::awaitable<std::expected<void, std::string>> remove(std::string connection_id) = 0;
  // Removes the metadata, and with it the keys in `with` (the connection's
  // stream), only while it still belongs to `registration` (or is gone): a
  // newer request on the same connection keeps what it registered. True
  // when they were removed.
  virtual asio::awaitable<std::expected<bool, std::string>> remove_registration(std::string connection_id,
                                                                                std::string registration,
                                                                                std::vector<std::string> with) = 0;

  // The event streams open on a connection, wherever they are served: a
  // stream announces itself (again before `lease` runs out) and withdraws
  // when it ends; an announcement not renewed in time lapses, so a server
  // that died holds nothing. An in-process store counts nothing: a single
  // server knows its own streams.
  virtual asio::awaitable<void> stream_opened(std::string connection_id, std::string stream,
                                              std::chrono::milliseconds lease) = 0;
  virtual asio::awaitable<void> stream_closed(std::string connection_id, std::string stream) = 0;
  virtual asio::awaitable<std::expected<std::size_t, std::string>> open_streams(std::string connection_id) = 0;
};

class LocalMetadataStore final : public MetadataStore {
 public:
  asio::awaitable<ReplacedMetadata> set(std::string connection_id, ConnectionMetadata metadata,
                                        std::optional<std::uint64_t> ttl_secs) override;
  asio::awaitable<std::expected<std::optional<ConnectionMetadata>, std::string>> get(
      std::string connection_id) override;
  asio::awaitable<std::expected<void, std::string>> remove(std::string connection_id) override;
  asio::awaitable<std::expected<bool, std::string>> remove_registration(std::string connection_id,
                                                                        std::string registration,
                                                                        std::vector<std::string> with) override;
  asio::awaitable<void> stream_opened(std::string, std::string, std::chrono::milliseconds) override { co_return; }
  asio::awaitable<void> stream_closed(std::string, std::string) override { co_return; }
  asio::awaitable<std::expected<std::size_t, std::string>> open_streams(std::string) override { co_return 0; }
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
  asio::awaitable<ReplacedMetadata> set(std::string connection_id, ConnectionMetadata metadata,
                                        std::optional<std::uint64_t> ttl_secs) override;
  asio::awaitable<std::expected<std::optional<ConnectionMetadata>, std::string>> get(
      std::string connection_id) override;
  asio::awaitable<std::expected<void, std::string>> remove(std::string connection_id) override;
  asio::awaitable<std::expected<bool, std::string>> remove_registration(std::string connection_id,
                                                                        std::string registration,
                                                                        std::vector<std::string> with) override;
  // A sorted set "agent:readers:<id>": one member per open stream, scored
  // with the end of its lease in Unix milliseconds.
  asio::awaitable<void> stream_opened(std::string connection_id, std::string stream,
                                      std::chrono::milliseconds lease) override;
  asio::awaitable<void> stream_closed(std::string connection_id, std::string stream) override;
  asio::awaitable<std::expected<std::size_t, std::string>> open_streams(std::string connection_id) override;

 private:
  vq_infra::redis::RedisSettings settings_;
};

}  // namespace vq_server::queue
