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

  static CancelContext make(std::string connection_id, std::string reason);
  // {connection_id, cancel_id, timestamp (RFC 3339 ending "Z"), reason}.
  Json to_json() const;
  // All four members as text, the time in RFC 3339; other members ignored.
  static std::expected<CancelContext, std::string> from_json(const Json& value);
};

// RFC 3339 in UTC ending "Z" (fraction as in the "+00:00" form).
std::string rfc3339_z(Timestamp t);

enum class SignalKind { Cancel, ConnectionClosed };

// A connection-closed signal names the registration whose stream ended (the
// "registration" member). It arrives some time after that stream's end, and
// by then a newer request may have registered on the same connection: that
// request's session must not be closed by it. A signal that names none
// (or a subscriber that names none) concerns every registration.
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
  virtual asio::awaitable<std::expected<CancelContext, std::string>> publish_cancel(std::string connection_id,
                                                                                    std::string reason) = 0;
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
// Redis server of `redis_url` ("redis://[[user]:password@]host[:port][/db]");
// a URL that does not parse fails every operation with its reason.
std::shared_ptr<CancellationBackend> make_redis_backend(std::string redis_url);
// REDIS_URL, or "redis://localhost:6379" when it is unset.
std::string redis_url_from_env();

class CancellationManager {
 public:
  explicit CancellationManager(std::shared_ptr<CancellationBackend> backend) : backend_(std::move(backend)) {}
  // Made on first use; MESSAGE_QUEUE_TYPE "redis" selects Redis at REDIS_URL
  // (the queues keep REDIS_HOST and REDIS_PORT).
  static CancellationManager& global();

  asio::awaitable<std::expected<CancelContext, std::string>> publish_cancel(std::string connection_id,
                                                                            std::string reason) {
    return backend_->publish_cancel(std::move(connection_id), std::move(reason));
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
