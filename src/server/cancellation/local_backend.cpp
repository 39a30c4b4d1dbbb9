// In-process signals: one broadcast channel per connection and kind, kept in
// a process-wide map while anyone subscribes. A channel keeps the 16 newest
// values; a receiver that falls further behind is told how many it missed.
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "infra/async/notifier.h"
#include "infra/log/log.h"
#include "server/cancellation/manager.h"

namespace vq_server::cancellation {

namespace {

constexpr const char* kTarget = "vq_server::cancellation::local_backend";
constexpr std::size_t kChannelCapacity = 16;

// A subscription that hands its signal to a callback: called once, on its
// executor, unless the subscription is dropped first.
struct Listener {
  const void* owner = nullptr;  // the subscription, to find it again
  asio::any_io_executor executor;
  SignalSubscription::Callback fn;
  std::shared_ptr<std::atomic<bool>> live;
  std::string registration;  // hears only the signals that concern it
};

struct Broadcast {
  std::mutex mutex;
  // A vector, not a deque: a session subscribes twice and most never get a
  // signal, and an empty deque already holds a block.
  std::vector<Json> values;    // guarded by mutex: the newest, oldest first
  std::uint64_t first_seq = 0;  // guarded by mutex: sequence number of values.front()
  std::uint64_t next_seq = 0;   // guarded by mutex
  std::size_t receivers = 0;    // guarded by mutex
  // guarded by mutex: each has taken every value before next_seq, so the next
  // value sent is its signal
  std::vector<Listener> listeners;
  vq_infra::async::Notifier sent;

  // The number of receivers the value reached; 0 (and nothing kept) without any.
  std::size_t send(Json value) {
    std::size_t reached = 0;
    std::vector<Listener> due;
    {
      std::lock_guard lock(mutex);
      if (receivers == 0) return 0;
      reached = receivers;
      // A listener the signal does not concern keeps waiting for the next.
      auto waiting = std::ranges::partition(listeners, [&](const Listener& l) {
        return !signal_concerns(value, l.registration);
      });
      due.assign(std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
      listeners.erase(waiting.begin(), waiting.end());
      values.push_back(value);
      ++next_seq;
      if (values.size() > kChannelCapacity) {
        values.erase(values.begin());
        ++first_seq;
      }
    }
    for (auto& listener : due) deliver(std::move(listener), value);
    sent.notify_all();
    return reached;
  }

  static void deliver(Listener listener, std::optional<Json> value) {
    asio::post(listener.executor, [fn = std::move(listener.fn), live = std::move(listener.live),
                                   value = std::move(value)]() mutable {
      if (live->load()) fn(std::move(value));
    });
  }
};

struct Channels {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Broadcast>> by_connection[2];  // guarded by mutex
};

Channels& channels() {
  static Channels* c = [] {
    VQ_INFO(kTarget, "Initialized global channels for LocalCancellationBackend");
    return new Channels;
  }();
  return *c;
}

const char* kind_name(SignalKind kind) { return kind == SignalKind::Cancel ? "cancel" : "connection_closed"; }

std::shared_ptr<Broadcast> get_or_create(SignalKind kind, const std::string& connection_id, bool join) {
  auto& c = channels();
  std::lock_guard lock(c.mutex);
  auto& map = c.by_connection[static_cast<int>(kind)];
  auto& slot = map[connection_id];
  if (!slot) {
    VQ_DEBUG(kTarget, "Created {} channel for: {}", kind == SignalKind::Cancel ? "cancel" : "closed", connection_id);
    slot = std::make_shared<Broadcast>();
  }
  if (join) {
    std::lock_guard inner(slot->mutex);
    ++slot->receivers;  // joined under the map's lock, so no clean-up can remove it in between
  }
  return slot;
}

class LocalSubscription final : public SignalSubscription {
 public:
  LocalSubscription(SignalKind kind, std::string connection_id, std::string registration)
      : kind_(kind),
        connection_id_(std::move(connection_id)),
        registration_(std::move(registration)),
        channel_(get_or_create(kind_, connection_id_, true)) {
    std::lock_guard lock(channel_->mutex);
    position_ = channel_->next_seq;
  }

  ~LocalSubscription() override {
    live_->store(false);
    auto& c = channels();
    {
      std::lock_guard lock(c.mutex);
      auto& map = c.by_connection[static_cast<int>(kind_)];
      bool empty = false;
      {
        std::lock_guard inner(channel_->mutex);
        empty = --channel_->receivers == 0;
        std::erase_if(channel_->listeners, [this](const Listener& l) { return l.owner == this; });
      }
      auto it = map.find(connection_id_);
      if (empty && it != map.end() && it->second == channel_) {
        map.erase(it);
        VQ_DEBUG(kTarget, "Cleaned up {} channel for: {}", kind_ == SignalKind::Cancel ? "cancel" : "closed",
                 connection_id_);
      }
    }
    VQ_INFO(kTarget, "Unsubscribed from local {} channel: {}", kind_name(kind_), connection_id_);
  }

  asio::awaitable<std::optional<Json>> wait() override {
    for (;;) {
      std::uint64_t generation = channel_->sent.generation();
      std::optional<Json> value;
      std::uint64_t skipped = 0;
      {
        std::lock_guard lock(channel_->mutex);
        if (position_ < channel_->first_seq) {
          skipped = channel_->first_seq - position_;
          position_ = channel_->first_seq;
        }
        value = next_concerning();
      }
      if (skipped > 0)
        VQ_WARN(kTarget, "Local {} subscription lagged, skipped {} messages: {}", kind_name(kind_), skipped,
                connection_id_);
      if (value) {
        log_received(*value);
        co_return value;
      }
      co_await channel_->sent.wait_change(generation);
    }
  }

  void on_signal(const asio::any_io_executor& ex, Callback fn) override {
    // Logged where it is delivered, as a wait logs it.
    auto logged = [kind = kind_, id = connection_id_, fn = std::move(fn)](std::optional<Json> value) {
      if (value) log_received(kind, id, *value);
      fn(std::move(value));
    };
    Listener listener{this, ex, std::move(logged), live_, registration_};
    std::optional<Json> pending;
    {
      std::lock_guard lock(channel_->mutex);
      if (position_ < channel_->first_seq) {
        VQ_WARN(kTarget, "Local {} subscription lagged, skipped {} messages: {}", kind_name(kind_),
                channel_->first_seq - position_, connection_id_);
        position_ = channel_->first_seq;
      }
      pending = next_concerning();
      if (!pending) {
        channel_->listeners.push_back(std::move(listener));
        return;
      }
    }
    Broadcast::deliver(std::move(listener), std::move(pending));
  }

 private:
  static void log_received(SignalKind kind, const std::string& connection_id, const Json& value) {
    if (kind == SignalKind::Cancel)
      VQ_INFO(kTarget, "Cancel signal received: {} (cancel_id: {})", connection_id, value.value("cancel_id", std::string()));
    else
      VQ_INFO(kTarget, "Connection closed signal received: {}", connection_id);
  }
  void log_received(const Json& value) const { log_received(kind_, connection_id_, value); }

  // The next value kept for this subscription that concerns it; the ones
  // before it are passed. Called with the channel's lock held.
  std::optional<Json> next_concerning() {
    while (position_ < channel_->next_seq) {
      const Json& value = channel_->values[position_++ - channel_->first_seq];
      if (signal_concerns(value, registration_)) return value;
    }
    return std::nullopt;
  }

  SignalKind kind_;
  std::string connection_id_;
  std::string registration_;
  std::shared_ptr<Broadcast> channel_;
  std::uint64_t position_ = 0;
  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
};

class LocalBackend final : public CancellationBackend {
 public:
  LocalBackend() { VQ_INFO(kTarget, "Initialized LocalCancellationBackend (in-process broadcast)"); }

  asio::awaitable<std::expected<CancelContext, std::string>> publish_cancel(std::string connection_id,
                                                                            std::string reason,
                                                                            std::string registration) override {
    auto context = CancelContext::make(connection_id, std::move(reason), std::move(registration));
    auto channel = get_or_create(SignalKind::Cancel, connection_id, false);
    if (std::size_t n = channel->send(context.to_json()); n > 0)
      VQ_INFO(kTarget, "Published cancel signal to {} local subscribers: {}", n, connection_id);
    else
      VQ_WARN(kTarget, "No subscribers for cancel signal (connection may have ended): {} - {}", connection_id,
              "channel closed");
    drop_if_unused(SignalKind::Cancel, connection_id, channel);
    co_return context;
  }

  asio::awaitable<std::expected<void, std::string>> publish_connection_closed(std::string connection_id,
                                                                              std::string registration) override {
    Json payload = Json::object();
    payload["connection_id"] = connection_id;
    payload["timestamp"] = vq_core::agent_system::rfc3339_utc(vq_core::agent_system::utc_now());
    if (!registration.empty()) payload["registration"] = std::move(registration);
    auto channel = get_or_create(SignalKind::ConnectionClosed, connection_id, false);
    if (std::size_t n = channel->send(std::move(payload)); n > 0)
      VQ_INFO(kTarget, "Published connection_closed signal to {} local subscribers: {}", n, connection_id);
    else
      VQ_WARN(kTarget, "No subscribers for connection_closed signal: {} - {}", connection_id, "channel closed");
    drop_if_unused(SignalKind::ConnectionClosed, connection_id, channel);
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::expected<std::unique_ptr<SignalSubscription>, std::string>> subscribe(
      SignalKind kind, std::string connection_id, std::string registration) override {
    std::unique_ptr<SignalSubscription> sub =
        std::make_unique<LocalSubscription>(kind, connection_id, std::move(registration));
    if (kind == SignalKind::Cancel) {
      VQ_INFO(kTarget, "Subscribed to local cancel channel: {}", connection_id);
      VQ_INFO(kTarget, "Starting listen loop for local cancellation signals: {}", connection_id);
    } else {
      VQ_INFO(kTarget, "Subscribed to local connection_closed channel: {}", connection_id);
      VQ_INFO(kTarget, "Listening for local connection_closed signals: {}", connection_id);
    }
    co_return sub;
  }

 private:
  // A publish to a connection nobody listens to leaves no entry behind.
  static void drop_if_unused(SignalKind kind, const std::string& connection_id,
                             const std::shared_ptr<Broadcast>& channel) {
    auto& c = channels();
    std::lock_guard lock(c.mutex);
    auto& map = c.by_connection[static_cast<int>(kind)];
    auto it = map.find(connection_id);
    if (it == map.end() || it->second != channel) return;
    std::lock_guard inner(channel->mutex);
    if (channel->receivers == 0) map.erase(it);
  }
};

}  // namespace

std::shared_ptr<CancellationBackend> make_local_backend() { return std::make_shared<LocalBackend>(); }

// Entries of the process-wide map, for tests that check nothing is left.
std::size_t local_channel_count() {
  auto& c = channels();
  std::lock_guard lock(c.mutex);
  return c.by_connection[0].size() + c.by_connection[1].size();
}

}  // namespace vq_server::cancellation
