/*
 * Converts cancel contexts to and from JSON, decides whether a signal concerns a given
 * registration, finds the signals' Redis settings in the environment, and builds the process-wide
 * manager. to_json writes the timestamp ending in "Z" through rfc3339_z, while from_json accepts
 * either "Z" or a numeric offset, so a context published by one instance can be read back by
 * another. global() picks the back end on its first call, from MESSAGE_QUEUE_TYPE, and every later
 * call returns that same manager.
 */
#include "server/cancellation/manager.h"

#include <date/date.h>

#include <cstdlib>
#include <sstream>

#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

namespace vq_server::cancellation {

namespace {
constexpr const char* kTarget = "vq_server::cancellation::manager";

// Gives a member only when `value` is an object and the member is a string; an absent, null or
// numeric member gives nothing, so callers treat a wrong type exactly like a missing member.
std::optional<std::string> text_member(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Timestamp> parse_rfc3339(const std::string& text) {
  // The "Z" form is tried first, then a numeric offset such as "+02:00", which date::parse applies
  // to give UTC; a fresh stream per format keeps a failed first attempt from disturbing the
  // second.
  for (const char* format : {"%FT%TZ", "%FT%T%Ez"}) {
    std::istringstream in(text);
    date::sys_time<std::chrono::nanoseconds> t;
    in >> date::parse(format, t);
    // Requiring end of input rejects trailing text, so "…Z junk" fails both formats and gives
    // nothing.
    if (!in.fail() && in.peek() == std::char_traits<char>::eof()) return t;
  }
  return std::nullopt;
}
}  // namespace

std::string rfc3339_z(Timestamp t) {
  std::string text = vq_core::agent_system::rfc3339_utc(t);
  // Only the trailing "+00:00" is swapped for "Z" and any fraction is kept: "…T10:00:00.5+00:00"
  // becomes "…T10:00:00.5Z".
  if (text.ends_with("+00:00")) text.replace(text.size() - 6, 6, "Z");
  return text;
}

CancelContext CancelContext::make(std::string connection_id, std::string reason, std::string registration) {
  // The caller never chooses cancel_id or timestamp: each call draws a fresh UUID and takes the
  // current UTC time.
  return CancelContext{std::move(connection_id), vq_core::agent_system::new_uuid(), vq_core::agent_system::utc_now(),
                       std::move(reason), std::move(registration)};
}

Json CancelContext::to_json() const {
  Json j = Json::object();
  j["connection_id"] = connection_id;
  j["cancel_id"] = cancel_id;
  j["timestamp"] = rfc3339_z(timestamp);
  j["reason"] = reason;
  // An empty registration is left out, so a client's cancel carries no such member and
  // signal_concerns then treats it as concerning every registration.
  if (!registration.empty()) j["registration"] = registration;
  return j;
}

std::expected<CancelContext, std::string> CancelContext::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct CancelContext"));
  CancelContext c;
  // Fails on the first member in this order that is missing or not text, so the error names that
  // member; the timestamp text is parsed only once it has been found.
  for (const char* key : {"connection_id", "cancel_id", "timestamp", "reason"}) {
    auto text = text_member(value, key);
    if (!text) return std::unexpected("missing or invalid field `" + std::string(key) + "`");
    if (std::string_view(key) == "connection_id") c.connection_id = *text;
    if (std::string_view(key) == "cancel_id") c.cancel_id = *text;
    if (std::string_view(key) == "reason") c.reason = *text;
    if (std::string_view(key) == "timestamp") {
      auto t = parse_rfc3339(*text);
      if (!t) return std::unexpected("invalid RFC 3339 timestamp: " + *text);
      c.timestamp = *t;
    }
  }
  // An absent or non-text "registration" leaves it empty, which makes the context a cancel rather
  // than a takeover.
  c.registration = text_member(value, "registration").value_or("");
  return c;
}

bool signal_concerns(const Json& signal, const std::string& registration) {
  // An empty subscriber registration accepts every signal; otherwise a signal with no text
  // "registration" also passes, and only a differing name is refused: subscriber "r2" and signal
  // naming "r1" give false.
  if (registration.empty()) return true;
  auto named = text_member(signal, "registration");
  return !named || *named == registration;
}

std::expected<vq_infra::redis::RedisSettings, std::string> signal_redis_from_env() {
  const char* url = vq_infra::process::env_setting("REDIS_URL");
  // Without REDIS_URL the queues' settings are returned as they come; with it, a parse error is
  // returned unchanged, and only a successful parse gets the timeout from the environment.
  if (!url) return vq_infra::redis::RedisSettings::from_env();
  auto settings = vq_infra::redis::parse_url(url);
  if (settings) settings->timeout = vq_infra::redis::RedisSettings::timeout_from_env();
  return settings;
}

CancellationManager& CancellationManager::global() {
  // The function-local static is initialised once, even under concurrent first calls; it is
  // heap-allocated and never deleted, so no destructor runs for it at exit.
  static CancellationManager* manager = new CancellationManager([] {
    VQ_INFO(kTarget, "CancellationManager initializing...");
    const char* type = vq_infra::process::env_setting("MESSAGE_QUEUE_TYPE");
    // Any other value, or none, selects the in-process back end; a Redis settings error is handed
    // to the back end instead of failing here, and that back end then reports it from every
    // operation.
    if (type && std::string_view(type) == "redis") {
      VQ_INFO(kTarget, "CancellationBackend: Using Redis mode (multi-instance)");
      return make_redis_backend(signal_redis_from_env());
    }
    VQ_INFO(kTarget, "CancellationBackend: Using Local mode (single-instance)");
    return make_local_backend();
  }());
  return *manager;
}

}  // namespace vq_server::cancellation
