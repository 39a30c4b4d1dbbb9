#pragma once
// A first-in-first-out channel between coroutines on any threads. Bounded
// channels make senders wait for room; a capacity of 0 means unbounded. The
// receiver sees the channel end only after it has read everything, once every
// sender is gone; senders fail at once when the receiver is gone.
//
// Why not Asio's experimental::concurrent_channel: with Boost 1.81 a
// close() discards what is still buffered (checked: two messages sent, then
// close(), and the next receive completes with "Channel closed" and no
// value), so the end of a stream would lose its last messages, the final
// result among them. It also counts no senders (the end here is "every
// sender gone"), has no unbounded buffer and no drop-oldest send; building
// those on top of it takes the same lock and waiter list as this file.
#include <deque>
#include <memory>
#include <optional>

#include "wrenlow/detail/signal.h"

namespace wrenlow::detail {

template <class T>
struct ChannelState : SignalCore {
  std::deque<T> items;
  std::size_t capacity = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  void reset() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->notify_all();
    state_.reset();
  }

  // Waits for room; false when the receiver is gone (or the wait was cancelled).
  asio::awaitable<bool> send(T value) {
    auto s = state_;
    bool delivered = false;
    bool ok = co_await s->wait_until([&] {
      if (!s->receiver_alive) return true;
      if (s->capacity && s->items.size() >= s->capacity) return false;
      s->items.push_back(std::move(value));
      delivered = true;
      return true;
    });
    if (delivered) s->notify_all();
    co_return ok && delivered;
  }

  // Never waits: false when the channel is full or the receiver is gone.
  bool try_send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      if (state_->capacity && state_->items.size() >= state_->capacity) return false;
      state_->items.push_back(std::move(value));
    }
    state_->notify_all();
    return true;
  }

  // Never waits: when the channel is full the oldest item gives way. False
  // when the receiver is gone.
  bool send_dropping_oldest(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      if (state_->capacity && state_->items.size() >= state_->capacity) state_->items.pop_front();
      state_->items.push_back(std::move(value));
    }
    state_->notify_all();
    return true;
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return state_ != nullptr; }

  // The next item; nullopt once every sender is gone and nothing is left, or
  // when the wait was cancelled.
  asio::awaitable<std::optional<T>> receive() {
    auto s = state_;
    std::optional<T> item;
    bool ended = false;
    co_await s->wait_until([&] {
      if (!s->items.empty()) {
        item.emplace(std::move(s->items.front()));
        s->items.pop_front();
        return true;
      }
      ended = s->senders == 0;
      return ended;
    });
    if (item) s->notify_all();
    co_return item;
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
    }
    state_->notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<ChannelState<T>>();
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

// A lock held across waits. lock() gives a guard that unlocks when released.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<SignalCore> core, bool* locked) : core_(std::move(core)), locked_(locked) {}
    Guard(Guard&& o) noexcept : core_(std::move(o.core_)), locked_(o.locked_) {}
    Guard& operator=(Guard&& o) noexcept {
      unlock();
      core_ = std::move(o.core_);
      locked_ = o.locked_;
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (!core_) return;
      {
        std::lock_guard lock(core_->mutex);
        *locked_ = false;
      }
      core_->notify_all();
      core_.reset();
    }

   private:
    std::shared_ptr<SignalCore> core_;
    bool* locked_ = nullptr;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}

  asio::awaitable<Guard> lock() {
    auto s = state_;
    co_await s->wait_until([&] {
      if (s->locked) return false;
      s->locked = true;
      return true;
    });
    co_return Guard(s, &s->locked);
  }

 private:
  struct State : SignalCore {
    bool locked = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace wrenlow::detail
