#include "infra/redis/settings.h"

#include "infra/process/secret_settings.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <charconv>
#include <cstdlib>

namespace vq_infra::redis {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = vq_infra::process::env_setting(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::string encode(std::string_view part) { return boost::urls::encode(part, boost::urls::unreserved_chars); }

std::string build(const RedisSettings& s, std::optional<std::string_view> shown_password) {
  std::string url = "redis://";
  if (shown_password) url += ":" + std::string(*shown_password) + "@";
  const bool ipv6 = s.host.find(':') != std::string::npos;
  url += ipv6 ? "[" + s.host + "]" : encode(s.host);
  url += ":" + std::to_string(s.port) + "/" + std::to_string(s.database);
  return url;
}

}  // namespace

std::optional<int> parse_i32(std::string_view text) {
  // One leading '+' is dropped because std::from_chars accepts only '-'. The rest must be consumed
  // whole and fit an int: "+42" gives 42, while "+", "++1" and "12ab" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

RedisSettings RedisSettings::from_env() {
  RedisSettings s;
  if (auto host = env("REDIS_HOST")) s.host = *host;
  if (auto port = env("REDIS_PORT")) s.port = parse_i32(*port).value_or(6379);
  if (auto db = env("REDIS_DATABASE")) s.database = parse_i32(*db).value_or(0);
  // An unset variable gives no password; a set but empty one still means AUTH is sent.
  s.password = env("REDIS_PASSWORD");
  s.timeout = timeout_from_env();
  return s;
}

std::chrono::milliseconds RedisSettings::timeout_from_env() {
  auto text = env("REDIS_TIMEOUT_MS");
  auto ms = text ? parse_i32(*text) : std::nullopt;
  // Zero and negative values fall back too: "0" gives 3000 ms.
  return ms && *ms > 0 ? std::chrono::milliseconds(*ms) : kDefaultTimeout;
}

std::string RedisSettings::url() const {
  if (!password) return build(*this, std::nullopt);
  return build(*this, encode(*password));
}

std::string RedisSettings::redacted_url() const {
  return password ? build(*this, std::string_view("***")) : build(*this, std::nullopt);
}

std::expected<RedisSettings, std::string> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected("invalid Redis URL: " + parsed.error().message());
  const auto& u = *parsed;
  if (u.scheme() != "redis") return std::unexpected(std::string("invalid Redis URL: the scheme must be redis"));
  RedisSettings s;
  if (!u.host().empty()) s.host = u.host_address();
  if (u.has_port()) {
    auto port = parse_i32(u.port());
    // Port 0 and anything above 65535 are refused.
    if (!port || *port <= 0 || *port > 65535) return std::unexpected(std::string("invalid Redis URL: bad port"));
    s.port = *port;
  }
  if (u.has_password()) s.password = std::string(u.password());
  std::string path = u.path();
  // Only one '/' is dropped: "/" keeps database 0, "/3" gives 3, and "/-1" fails.
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty()) {
    auto db = parse_i32(path);
    if (!db || *db < 0) return std::unexpected(std::string("invalid Redis URL: bad database number"));
    s.database = *db;
  }
  return s;
}

}  // namespace vq_infra::redis
