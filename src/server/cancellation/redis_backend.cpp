// Signals over Redis publish/subscribe, so a cancel posted to one server
// instance reaches the agent running in another. Every publish uses a
// connection of its own; subscriptions share their event loop's subscriber
// connection to the same server.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "infra/log/log.h"
#include "infra/redis/connection.h"
#include "infra/redis/shared_connection.h"
#include "server/cancellation/manager.h"

namespace vq_server::cancellation {

namespace {

constexpr const char* kTarget = "vq_server::cancellation::redis_backend";

// One channel per kind and connection: Cancel with "c1" gives "agent:cancel:c1".
std::string channel_name(SignalKind kind, const std::string& connection_id) {
  return (kind == SignalKind::Cancel ? "agent:cancel:" : "agent:connection_closed:") + connection_id;
}

const char* kind_name(SignalKind kind) { return kind == SignalKind::Cancel ? "cancel" : "connection_closed"; }

// The signal a message carries; nothing (logged) when the payload is not one
// or does not concern `registration`.
std::optional<Json> read_signal(SignalKind kind, const std::string& connection_id, const std::string& registration,
                                const std::string& payload) {
  auto parsed = vq_infra::json::parse(payload);
  // A connection-closed payload needs only to be JSON and pass the registration filter; its
  // members are not checked. A cancel payload must decode as a full CancelContext.
  if (kind == SignalKind::ConnectionClosed) {
    if (!parsed) {
      VQ_ERROR(kTarget, "Error processing connection_closed signal: {}", parsed.error().message);
      return std::nullopt;
    }
    if (!signal_concerns(*parsed, registration)) {
      VQ_INFO(kTarget, "Connection closed signal of an earlier request skipped: {}", connection_id);
      return std::nullopt;
    }
    VQ_INFO(kTarget, "Connection closed signal received: {}", connection_id);
    return std::move(*parsed);
  }
  VQ_DEBUG(kTarget, "Received message: channel={}", channel_name(kind, connection_id));
  // A JSON syntax error is folded into the same error value as a malformed context, so either one
  // is logged once as a cancel processing error.
  auto context = parsed ? CancelContext::from_json(*parsed)
                        : std::expected<CancelContext, std::string>(std::unexpected(parsed.error().message));
  if (!context) {
    VQ_ERROR(kTarget, "Error processing cancel signal: {}", context.error());
    return std::nullopt;
  }
  // The filter reads the parsed JSON rather than the context, which gives the same answer because
  // from_json keeps "registration" only when it is text.
  if (!signal_concerns(*parsed, registration)) {
    VQ_INFO(kTarget, "Takeover of another request skipped: {}", connection_id);
    return std::nullopt;
  }
  VQ_INFO(kTarget, "Cancel signal received: {} (cancel_id: {})", connection_id, context->cancel_id);
  // The context is serialised again instead of passing the payload through, so unknown members are
  // dropped and the timestamp comes out in the "Z" form.
  return context->to_json();
}

// The first valid signal of a subscription; nothing once its connection
// ends. Payloads that are not a signal are logged and skipped.
asio::awaitable<std::optional<Json>> next_signal(SignalKind kind, const std::string& connection_id,
                                                 const std::string& registration,
                                                 vq_infra::redis::ChannelSubscription& sub) {
  // Payloads that read_signal refuses are skipped; only an accepted signal or the end of the
  // subscription (no payload) ends the wait.
  for (;;) {
    auto payload = co_await sub.next_message();
    if (!payload) co_return std::nullopt;
    if (auto signal = read_signal(kind, connection_id, registration, *payload)) co_return signal;
  }
}

class RedisSubscription final : public SignalSubscription {
 public:
  RedisSubscription(SignalKind kind, std::string connection_id, std::string registration,
                    std::unique_ptr<vq_infra::redis::ChannelSubscription> sub)
      : kind_(kind),
        connection_id_(std::move(connection_id)),
        registration_(std::move(registration)),
        sub_(std::move(sub)) {}

  // live_ is cleared before the channel subscription is released, so a callback already posted by
  // on_signal skips `fn`; the flag is shared and stays readable after this object is gone.
  ~RedisSubscription() override {
    live_->store(false);
    sub_.reset();
    VQ_INFO(kTarget, "Unsubscribed from Redis {} channel: {}", kind_name(kind_), channel_name(kind_, connection_id_));
  }

  asio::awaitable<std::optional<Json>> wait() override {
    // next_signal holds references to these members and to the subscription, so this object must
    // outlive the awaited wait.
    return next_signal(kind_, connection_id_, registration_, *sub_);
  }

  // The connection hands its messages to a listener: a session waiting for
  // hours holds no task, only the listener.
  void on_signal(const asio::any_io_executor& ex, Callback fn) override {
    // The listener captures copies of what it needs and never `this`, so it stays valid after this
    // object is destroyed.
    sub_->on_message([kind = kind_, id = connection_id_, registration = registration_, live = live_, ex,
                      fn = std::move(fn), done = false](std::optional<std::string> payload) mutable {
      // `done` limits `fn` to one call: it is set by the first accepted signal, or by the end of
      // the subscription, which posts an empty signal.
      if (done) return;
      std::optional<Json> signal;
      if (payload) {
        signal = read_signal(kind, id, registration, *payload);
        // A refused payload returns before `done` is set, so the listener keeps waiting for a
        // later message.
        if (!signal) return;
      }
      done = true;
      // `fn` runs on `ex`, not inside the listener; live is checked when the posted task runs, so
      // a subscription dropped between post and run suppresses the call.
      asio::post(ex, [live, fn = std::move(fn), signal = std::move(signal)]() mutable {
        if (live->load()) fn(std::move(signal));
      });
    });
  }

 private:
  SignalKind kind_;
  std::string connection_id_;
  std::string registration_;
  std::unique_ptr<vq_infra::redis::ChannelSubscription> sub_;
  // Shared rather than a plain member so that posted tasks can still read it after the
  // subscription is destroyed.
  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
};

class RedisBackend final : public CancellationBackend {
 public:
  // Unreadable settings are stored rather than thrown, so the back end is still built and each
  // publish or subscribe returns the stored error.
  explicit RedisBackend(std::expected<vq_infra::redis::RedisSettings, std::string> settings)
      : settings_(std::move(settings)) {
    // Never the password: the URL is logged in its redacted form.
    if (settings_)
      VQ_INFO(kTarget, "Initialized RedisCancellationBackend: {}", settings_->redacted_url());
    else
      VQ_INFO(kTarget, "Initialized RedisCancellationBackend: {}", "(unreadable REDIS_URL: " + settings_.error() + ")");
  }

  asio::awaitable<std::expected<CancelContext, std::string>> publish_cancel(std::string connection_id,
                                                                            std::string reason,
                                                                            std::string registration) override {
    // connection_id is copied, not moved, because it is still needed for the channel name and the
    // log line.
    auto context = CancelContext::make(connection_id, std::move(reason), std::move(registration));
    // The payload is the context's own JSON, which a subscriber's read_signal decodes again with
    // from_json.
    auto n = co_await publish(channel_name(SignalKind::Cancel, connection_id), vq_infra::json::to_string(context.to_json()));
    if (!n) co_return std::unexpected(n.error());
    // `*n` is the PUBLISH reply, the number of subscribers that received it; zero still counts as
    // success.
    VQ_INFO(kTarget, "Published cancel signal to {} Redis subscribers: {}", *n, connection_id);
    co_return context;
  }

  asio::awaitable<std::expected<void, std::string>> publish_connection_closed(std::string connection_id,
                                                                              std::string registration) override {
    // A connection-closed signal carries only connection_id, the time and an optional
    // registration; it has no cancel_id or reason.
    Json signal = Json::object();
    signal["connection_id"] = connection_id;
    signal["timestamp"] = rfc3339_z(vq_core::agent_system::utc_now());
    if (!registration.empty()) signal["registration"] = std::move(registration);
    auto n = co_await publish(channel_name(SignalKind::ConnectionClosed, connection_id),
                              vq_infra::json::to_string(signal));
    if (!n) co_return std::unexpected(n.error());
    VQ_INFO(kTarget, "Published connection_closed signal to {} Redis subscribers: {}", *n, connection_id);
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::expected<std::unique_ptr<SignalSubscription>, std::string>> subscribe(
      SignalKind kind, std::string connection_id, std::string registration) override {
    // The settings error is returned before any I/O is attempted.
    if (!settings_) co_return std::unexpected(settings_.error());
    auto ex = co_await asio::this_coro::executor;
    // The subscriber connection is looked up for the executor this coroutine runs on, so the
    // subscription's messages belong to that executor.
    auto conn = co_await vq_infra::redis::shared_subscriber(ex, *settings_);
    if (!conn) co_return std::unexpected(conn.error());
    const std::string channel = channel_name(kind, connection_id);
    // The subscribe call completes before this coroutine returns, so a signal published after
    // subscribe() returns reaches the subscription.
    auto subscribed = co_await (*conn)->subscribe(channel);
    if (!subscribed) co_return std::unexpected(subscribed.error());
    if (kind == SignalKind::Cancel) {
      VQ_INFO(kTarget, "Subscribed to Redis cancel channel: {}", channel);
      VQ_INFO(kTarget, "Starting listen loop for Redis cancellation signals: {}", connection_id);
    } else {
      VQ_INFO(kTarget, "Subscribed to Redis connection_closed channel: {}", channel);
      VQ_INFO(kTarget, "Listening for Redis connection_closed signals: {}", connection_id);
    }
    std::unique_ptr<SignalSubscription> sub =
        std::make_unique<RedisSubscription>(kind, std::move(connection_id), std::move(registration),
                                            std::move(*subscribed));
    co_return sub;
  }

 private:
  // Every publish opens its own connection and closes it once the reply arrives, whether or not
  // the command succeeded; a failed connect returns before any command is sent.
  asio::awaitable<std::expected<long long, std::string>> publish(std::string channel, std::string payload) {
    if (!settings_) co_return std::unexpected(settings_.error());
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await vq_infra::redis::RedisConnection::connect(ex, *settings_);
    if (!conn) co_return std::unexpected(conn.error());
    std::vector<std::string> args{"PUBLISH", std::move(channel), std::move(payload)};
    auto reply = co_await (*conn)->command(std::move(args));
    (*conn)->close();
    if (!reply) co_return std::unexpected(reply.error());
    co_return reply->integer;
  }

  std::expected<vq_infra::redis::RedisSettings, std::string> settings_;
};

}  // namespace

std::shared_ptr<CancellationBackend> make_redis_backend(
    std::expected<vq_infra::redis::RedisSettings, std::string> settings) {
  return std::make_shared<RedisBackend>(std::move(settings));
}

std::shared_ptr<CancellationBackend> make_redis_backend(const std::string& redis_url) {
  return make_redis_backend(vq_infra::redis::parse_url(redis_url));
}

}  // namespace vq_server::cancellation
