#pragma once
// Cancel and connection-closed signals per agent connection, within one
// server (in-process broadcast) or across the instances that share a Redis
// server (publish/subscribe). A subscription is in place as soon as it has
// been made, so a signal published after that is never lost; it delivers at
// most one signal, and dropping it lets go of everything it holds.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/agent_system/agent_message.h"
#include "infra/json/json.h"
#include "infra/redis/settings.h"

namespace vq_server::cancellation {

namespace asio = boost::asio;
using Json = vq_infra::json::Json;
using Timestamp = vq_core::agent_system::Timestamp;

struct CancelContext {
  std::string connection_id;
  std::string cancel_id;  // random version 4 UUID
  Timestamp timestamp;
  std::string reason;
  // Set only by the server's own takeover: the registration a newer request
  // replaced, whose session is to give way. A client's cancel names none
  // (whatever its reason), and is a cancel.
  std::string registration;

  static CancelContext make(std::string connection_id, std::string reason, std::string registration = {});
  bool is_takeover() const { return !registration.empty(); }
  // {connection_id, cancel_id, timestamp (RFC 3339 ending "Z"), reason},
  // and "registration" when set.
  Json to_json() const;
  // All four members as text, the time in RFC 3339, "registration" when it
  // is text; other members ignored.
  static std::expected<CancelContext, std::string> from_json(const Json& value);
};

// RFC 3339 in UTC ending "Z" (fraction as in the "+00:00" form).
std::string rfc3339_z(Timestamp t);

enum class SignalKind { Cancel, ConnectionClosed };

// A connection-closed signal names the registration whose stream ended (the
// "registration" member). It arrives some time after that stream's end, and
// by then a newer request may have registered on the same connection: that
// request's session must not be closed by it. A takeover names the
// registration that gives way. A signal that names none (or a subscriber
// that names none) concerns every registration.
bool signal_concerns(const Json& signal, const std::string& registration);

class SignalSubscription {
 public:
  using Callback = std::function<void(std::optional<Json>)>;
  virtual ~SignalSubscription() = default;
  // The payload of the first signal; nothing when the subscription ended
  // without one (its connection was lost). Cancellable through the caller's slot.
  virtual asio::awaitable<std::optional<Json>> wait() = 0;
  // Instead of a wait: what wait() would give goes to `fn`, posted to `ex`,
  // once. An in-process subscription keeps no task for it, so a session
  // that listens for hours costs only the callback. No call starts once the
  // subscription is dropped (one already posted may still run).
  virtual void on_signal(const asio::any_io_executor& ex, Callback fn) = 0;
};

class CancellationBackend {
 public:
  virtual ~CancellationBackend() = default;
  // `registration`: for a takeover, the registration that gives way (see
  // CancelContext); empty for a cancel.
  virtual asio::awaitable<std::expected<CancelContext, std::string>> publish_cancel(std::string connection_id,
                                                                                    std::string reason,
                                                                                    std::string registration = {}) = 0;
  // `registration` names the request whose stream ended; empty names none.
  virtual asio::awaitable<std::expected<void, std::string>> publish_connection_closed(std::string connection_id,
                                                                                      std::string registration) = 0;
  // A subscription with a `registration` hears only the signals that concern
  // it (see signal_concerns); the others are skipped.
  virtual asio::awaitable<std::expected<std::unique_ptr<SignalSubscription>, std::string>> subscribe(
      SignalKind kind, std::string connection_id, std::string registration) = 0;
};

// In-process broadcast channels of 16 values per connection and kind.
std::shared_ptr<CancellationBackend> make_local_backend();
// Connection entries the in-process back end holds right now.
std::size_t local_channel_count();
// Channels "agent:cancel:<id>" and "agent:connection_closed:<id>" on the
// Redis server of `settings`, or the error that made them unreadable, which
// then fails every operation.
std::shared_ptr<CancellationBackend> make_redis_backend(
    std::expected<vq_infra::redis::RedisSettings, std::string> settings);
// As above, for the server of `redis_url` ("redis://[[user]:password@]host[:port][/db]").
std::shared_ptr<CancellationBackend> make_redis_backend(const std::string& redis_url);
// The signals' Redis: REDIS_URL ("redis://[[user]:password@]host[:port][/db]")
// when it is set, else the queues' Redis (REDIS_HOST, REDIS_PORT,
// REDIS_DATABASE, REDIS_PASSWORD), so that signals and queues meet on one
// server; the time limit is REDIS_TIMEOUT_MS either way.
std::expected<vq_infra::redis::RedisSettings, std::string> signal_redis_from_env();

class CancellationManager {
 public:
  explicit CancellationManager(std::shared_ptr<CancellationBackend> backend) : backend_(std::move(backend)) {}
  // Made on first use; MESSAGE_QUEUE_TYPE "redis" selects Redis at
  // signal_redis_from_env().
  static CancellationManager& global();

  asio::awaitable<std::expected<CancelContext, std::string>> publish_cancel(std::string connection_id,
                                                                            std::string reason,
                                                                            std::string registration = {}) {
    return backend_->publish_cancel(std::move(connection_id), std::move(reason), std::move(registration));
  }
  asio::awaitable<std::expected<void, std::string>> publish_connection_closed(std::string connection_id,
                                                                              std::string registration = {}) {
    return backend_->publish_connection_closed(std::move(connection_id), std::move(registration));
  }
  asio::awaitable<std::expected<std::unique_ptr<SignalSubscription>, std::string>> subscribe(
      SignalKind kind, std::string connection_id, std::string registration = {}) {
    return backend_->subscribe(kind, std::move(connection_id), std::move(registration));
  }

 private:
  std::shared_ptr<CancellationBackend> backend_;
};

}  // namespace vq_server::cancellation
