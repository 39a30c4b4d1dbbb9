#pragma once
// Where the server's Redis lives. The settings come from REDIS_HOST,
// REDIS_PORT, REDIS_DATABASE and REDIS_PASSWORD; their URL form is built with
// percent-encoded parts, and the form meant for logs never shows the password.
// REDIS_TIMEOUT_MS bounds every exchange with Redis.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vq_infra::redis {

inline constexpr std::chrono::milliseconds kDefaultTimeout{3000};

struct RedisSettings {
  std::string host = "localhost";
  int port = 6379;
  int database = 0;
  std::optional<std::string> password;  // set (even empty): AUTH is sent
  // How long a connect, a command's reply (beyond the block time of a
  // blocking read) or a subscription's confirmation may take: a stalled Redis
  // fails the call instead of holding its caller.
  std::chrono::milliseconds timeout = kDefaultTimeout;

  // REDIS_HOST ("localhost"), REDIS_PORT (6379), REDIS_DATABASE (0): a value
  // that is not a signed 32-bit decimal takes the default; the time limit as
  // `timeout_from_env`.
  static RedisSettings from_env();
  // REDIS_TIMEOUT_MS, whole milliseconds above 0; 3000 when unset or not such a number.
  static std::chrono::milliseconds timeout_from_env();
  // "redis://host:port/db", or "redis://:password@host:port/db".
  std::string url() const;
  // As `url`, with the password shown as "***".
  std::string redacted_url() const;
};

// A "redis://[[user]:password@]host[:port][/db]" URL; the error names what
// does not parse.
std::expected<RedisSettings, std::string> parse_url(std::string_view url);

// A signed 32-bit decimal with an optional leading sign, or nothing.
std::optional<int> parse_i32(std::string_view text);

}  // namespace vq_infra::redis
