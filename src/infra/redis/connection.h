#pragma once
// One Redis connection over hiredis's asynchronous API, driven by the Asio
// loop: the socket is watched with a stream descriptor on an executor that
// runs the connection's handlers one at a time, and every hiredis call runs
// there. Commands may be
// issued from any executor; replies resume the caller on its own executor.
//
// Cancelling a command through the awaiting coroutine's slot closes the whole
// connection (a reply cannot be taken back from Redis once it is on the
// way), so a cancelled blocking read can never consume an entry unseen; a
// shared connection is left open instead (see `share`).
//
// Every exchange has the settings' time limit: a connect, a reply (counted
// from the end of a blocking read's block time), a subscription's
// confirmation. A command that meets it fails with "Redis did not answer
// within <n> ms" and resets the connection (shared or not): a stalled Redis
// that has not read the command yet then drops it instead of running it
// late, after its caller has reported the failure.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/redis/settings.h"

namespace vq_infra::redis {

struct RedisReply {
  enum class Type { Nil, String, Status, Integer, Array };
  Type type = Type::Nil;
  std::string str;
  long long integer = 0;
  std::vector<RedisReply> elements;

  bool is_nil() const { return type == Type::Nil; }
};

// A server error reply ("ERR ...", "WRONGTYPE ...") is an error here too.
using RedisResult = std::expected<RedisReply, std::string>;

class ChannelSubscription;
struct ChannelListener;

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  struct Impl;

  // Connects, then authenticates and selects the database as the settings say.
  static boost::asio::awaitable<std::expected<std::shared_ptr<RedisConnection>, std::string>> connect(
      boost::asio::any_io_executor ex, RedisSettings settings);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // No time limit for a blocking command's wait.
  static constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();

  // `blocking`: how long Redis holds the reply by design (a blocking read's
  // block time, or kNoLimit for one that blocks without end); the time limit
  // starts after it.
  boost::asio::awaitable<RedisResult> command(std::vector<std::string> args,
                                              std::chrono::milliseconds blocking = std::chrono::milliseconds(0));
  // Sends every command at once and waits for all their replies (one round
  // trip); the replies are in the commands' order. Cancelling closes the
  // connection, as for `command`.
  boost::asio::awaitable<std::vector<RedisResult>> pipeline(std::vector<std::vector<std::string>> commands);

  // Subscribes to one channel; completes when Redis has confirmed it. The
  // connection is in subscriber mode from then on: only more subscriptions
  // may follow. It may hold many, several to one channel; each hears what
  // was published after its own confirmation, as it would on a connection of
  // its own, and UNSUBSCRIBE goes out when a channel's last one is dropped.
  boost::asio::awaitable<std::expected<std::unique_ptr<ChannelSubscription>, std::string>> subscribe(
      std::string channel);

  // For a connection that several callers use at once: from now on a
  // cancelled command only stops its caller's wait (its result is the error
  // "cancelled"; the command may still take effect) and leaves the
  // connection open for the others.
  void share();

  // Ends the connection; pending commands fail with "connection closed".
  void close();
  bool is_open() const;
  // Open, and never left waiting past the time limit for a subscription's
  // confirmation: a connection that was is kept by the subscriptions it
  // holds, but new ones go to a fresh connection.
  bool fit_to_share() const;

 private:
  friend class ChannelSubscription;
  explicit RedisConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One channel subscription; it keeps its connection open.
class ChannelSubscription {
 public:
  ~ChannelSubscription();  // leaves the channel
  ChannelSubscription(const ChannelSubscription&) = delete;
  ChannelSubscription& operator=(const ChannelSubscription&) = delete;

  // The next message's payload; nothing once the connection has ended.
  boost::asio::awaitable<std::optional<std::string>> next_message();
  // Instead of `next_message`: each message's payload in order (those already
  // waiting first), then nothing once the connection has ended, goes to `fn`,
  // called on the connection's own executor; nothing more once this
  // subscription is dropped. A listener costs no task while it waits. `fn`
  // must not call into the connection: it posts its work.
  void on_message(std::function<void(std::optional<std::string>)> fn);

 private:
  friend class RedisConnection;
  ChannelSubscription(std::shared_ptr<RedisConnection> conn, std::string channel,
                      std::shared_ptr<ChannelListener> listener);
  std::shared_ptr<RedisConnection> conn_;
  std::string channel_;
  std::shared_ptr<ChannelListener> listener_;
};

}  // namespace vq_infra::redis
