#pragma once
// Redis connections that many callers use at once, one of each kind per
// event loop and Redis settings, so that a thousand idle agent sessions on a
// loop do not each keep connections open: one for short commands, one for
// subscriptions. A blocking command (XREAD BLOCK) must not use them: it would
// hold up everyone else's commands.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "infra/redis/connection.h"
#include "infra/redis/settings.h"

namespace vq_infra::redis {

// The open shared connection of `ex`'s context for `settings`, connecting it
// when there is none (or the last one ended). It is held only by its users:
// it closes when the last of them lets go of it, and is forgotten with the
// context. Cancelling a command on it stops only that caller's wait (see
// RedisConnection::share); never close it.
boost::asio::awaitable<std::expected<std::shared_ptr<RedisConnection>, std::string>> shared_connection(
    boost::asio::any_io_executor ex, const RedisSettings& settings);

// As `shared_connection`, for subscriptions only (RedisConnection::subscribe).
boost::asio::awaitable<std::expected<std::shared_ptr<RedisConnection>, std::string>> shared_subscriber(
    boost::asio::any_io_executor ex, const RedisSettings& settings);

}  // namespace vq_infra::redis
