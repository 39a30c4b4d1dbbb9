#pragma once
// One Redis connection over hiredis's asynchronous API, driven by the Asio
// loop: the socket is watched with a stream descriptor on an executor that
// runs the connection's handlers one at a time, and every hiredis call runs
// there. Commands may be
// issued from any executor; replies resume the caller on its own executor.
//
// Cancelling a command through the awaiting coroutine's slot closes the whole
// connection (a reply cannot be taken back from Redis once it is on the
// way), so a cancelled blocking read can never consume an entry unseen.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

class RedisConnection {
 public:
  struct Impl;

  // Connects, then authenticates and selects the database as the settings say.
  static boost::asio::awaitable<std::expected<std::shared_ptr<RedisConnection>, std::string>> connect(
      boost::asio::any_io_executor ex, RedisSettings settings);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  boost::asio::awaitable<RedisResult> command(std::vector<std::string> args);
  // Sends every command at once and waits for all their replies (one round
  // trip); the replies are in the commands' order. Cancelling closes the
  // connection, as for `command`.
  boost::asio::awaitable<std::vector<RedisResult>> pipeline(std::vector<std::vector<std::string>> commands);

  // Puts the connection into subscriber mode on one channel; completes when
  // Redis has confirmed the subscription. Only `next_message` may follow.
  boost::asio::awaitable<std::expected<void, std::string>> subscribe(std::string channel);
  // The next message's payload; nothing once the connection has ended.
  boost::asio::awaitable<std::optional<std::string>> next_message();
  // Instead of `next_message`: each message's payload in order (those already
  // waiting first), then nothing once the connection has ended, goes to `fn`,
  // called on the connection's own executor. A listener costs no task while
  // it waits. `fn` must not call into this connection: it posts its work.
  void on_message(std::function<void(std::optional<std::string>)> fn);

  // Ends the connection; pending commands fail with "connection closed".
  void close();
  bool is_open() const;

 private:
  explicit RedisConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vq_infra::redis
