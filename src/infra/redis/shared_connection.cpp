#include "infra/redis/shared_connection.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <map>
#include <mutex>
#include <optional>

namespace vq_infra::redis {

namespace asio = boost::asio;

namespace {

struct Key {
  bool subscriber;
  std::string host;
  int port;
  int database;
  std::optional<std::string> password;
  std::chrono::milliseconds timeout;

  auto operator<=>(const Key&) const = default;
};

// The shared connections of one execution context, kept as a service of it
// so that they are forgotten with it (a later context at the same address
// never finds a connection bound to a dead one).
struct SharedConnections : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit SharedConnections(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  void shutdown() override {}

  std::mutex mutex;
  std::map<Key, std::weak_ptr<RedisConnection>> connections;

  std::shared_ptr<RedisConnection> find(const Key& key) {
    std::lock_guard lock(mutex);
    auto it = connections.find(key);
    if (it == connections.end()) return nullptr;
    auto conn = it->second.lock();
    return conn && conn->fit_to_share() ? conn : nullptr;
  }

  // Keeps `fresh` unless another caller's open connection got in first; drops
  // the entries whose connections are gone.
  std::shared_ptr<RedisConnection> keep(const Key& key, std::shared_ptr<RedisConnection> fresh) {
    std::lock_guard lock(mutex);
    std::erase_if(connections, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = connections[key];
    if (auto other = slot.lock(); other && other->fit_to_share()) return other;
    slot = fresh;
    return fresh;
  }
};

asio::awaitable<std::expected<std::shared_ptr<RedisConnection>, std::string>> shared_of_kind(
    bool subscriber, asio::any_io_executor ex, RedisSettings settings) {
  auto& shared = asio::use_service<SharedConnections>(asio::query(ex, asio::execution::context));
  const Key key{subscriber, settings.host, settings.port, settings.database, settings.password, settings.timeout};
  if (auto conn = shared.find(key)) co_return conn;
  auto connected = co_await RedisConnection::connect(ex, settings);
  if (!connected) co_return std::unexpected(connected.error());
  (*connected)->share();
  auto kept = shared.keep(key, *connected);
  if (kept != *connected) (*connected)->close();  // another caller's came first
  co_return kept;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<RedisConnection>, std::string>> shared_connection(
    asio::any_io_executor ex, const RedisSettings& settings) {
  return shared_of_kind(false, std::move(ex), settings);
}

asio::awaitable<std::expected<std::shared_ptr<RedisConnection>, std::string>> shared_subscriber(
    asio::any_io_executor ex, const RedisSettings& settings) {
  return shared_of_kind(true, std::move(ex), settings);
}

}  // namespace vq_infra::redis
