/*
 * Builds the middleware that refuses a browser request whose Host or Origin the policy does not
 * admit. BrowserPolicy::from_env reads two comma lists once into lower-case vectors, each with its
 * own wildcard flag. The layer returned by browser_guard keeps that policy and checks Host first,
 * then Origin, and answers 403 before the next layer runs. host_allowed admits "localhost" and IP
 * literals outright, while origin_allowed admits loopback http or https origins with a numeric or
 * absent port. Anything else must match a list entry exactly after trimming, lower-casing and
 * dropping trailing slashes.
 */
#include "server/middleware/browser_guard.h"

#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vq_server::middleware {

namespace {

constexpr const char* kTarget = "vq_server::middleware::browser_guard";

std::string lower(std::string_view s) {
  std::string out(s);
  // Each byte is cast to unsigned char before std::tolower, because passing a negative char value
  // is undefined; bytes above 127 are left as they are.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's buffer, so that buffer must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The entries of a comma list, trimmed, lower case, without a trailing "/";
// `any` is set by a "*" entry.
std::vector<std::string> comma_list(const char* name, bool& any) {
  std::vector<std::string> out;
  const char* value = vq_infra::process::env_setting(name);
  // An unset variable leaves the list empty and `any` unchanged, so nothing beyond the built-in
  // local cases is admitted.
  if (!value) return out;
  std::string_view rest(value);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto entry = trim(rest.substr(0, comma));
    // After the last comma `rest` becomes empty and the loop ends. For example, " A, b/ ,,*" gives
    // {"a", "b"} and sets `any`.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    // Empty entries are skipped, including ones from ",," or a lone "/".
    if (entry.empty()) continue;
    // A "*" is not stored, but the entries after it are still collected.
    if (entry == "*") any = true;
    else out.push_back(lower(entry));
  }
  return out;
}

// "host:port", "[v6]:port" or "host" -> the host part (brackets kept).
std::string_view host_part(std::string_view authority) {
  // Examples: "[::1]:8080" gives "[::1]", "Example.com:80" gives "Example.com", and "host" with no
  // colon stays whole because find returns npos. An unclosed "[" returns the whole authority.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  // Bracketed text is parsed as IPv6 without its brackets. Everything else, including "[]", is
  // parsed as IPv4.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  } else {
    boost::asio::ip::make_address_v4(std::string(host), ec);
  }
  return !ec;
}

bool is_listed(const std::vector<std::string>& list, std::string_view entry) {
  // The comparison is exact, so it only works because both sides went through the same
  // lower-casing and slash trimming.
  return std::find(list.begin(), list.end(), entry) != list.end();
}

http::Response forbidden(std::string text) { return http::Response::text(403, std::move(text)); }

}  // namespace

BrowserPolicy BrowserPolicy::from_env() {
  BrowserPolicy policy;
  policy.origins = comma_list("ALLOWED_ORIGINS", policy.any_origin);
  policy.hosts = comma_list("ALLOWED_HOSTS", policy.any_host);
  return policy;
}

bool origin_allowed(const BrowserPolicy& policy, std::string_view origin) {
  if (policy.any_origin) return true;
  std::string text = lower(trim(origin));
  while (!text.empty() && text.back() == '/') text.pop_back();
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!text.starts_with(scheme)) continue;
    std::string_view authority = std::string_view(text).substr(scheme.size());
    if (authority.find_first_of("/?#@") != std::string_view::npos) break;
    auto host = host_part(authority);
    auto port = authority.substr(host.size());
    // The port must be empty or ":" followed by at least one digit and digits only. ":3000"
    // passes, while ":" and ":30a" fail.
    const bool plain_port = port.empty() || (port.size() > 1 && port.front() == ':' &&
                                             port.find_first_not_of("0123456789", 1) == std::string_view::npos);
    if (plain_port && (host == "localhost" || host == "127.0.0.1" || host == "[::1]")) return true;
  }
  // Any other origin must equal a list entry, port included.
  return is_listed(policy.origins, text);
}

bool host_allowed(const BrowserPolicy& policy, std::string_view host_field) {
  if (policy.any_host) return true;
  const std::string authority = lower(trim(host_field));
  auto host = host_part(authority);
  // "localhost" and any IPv4 or bracketed IPv6 literal pass on any port; "sub.localhost" does not.
  if (host == "localhost" || is_ip_literal(host)) return true;
  // An entry "app.test" admits "app.test:8080" through the host alone, while an entry
  // "app.test:8080" admits only that port.
  return is_listed(policy.hosts, authority) || is_listed(policy.hosts, host);
}

http::Layer browser_guard(BrowserPolicy policy) {
  return [policy = std::move(policy)](http::Request& req, const http::Next& next) -> asio::awaitable<http::Response> {
    // A request with no Host header skips this check.
    if (auto host = req.header("host"); host && !host_allowed(policy, *host)) {
      VQ_WARN(kTarget, "Refused {} {}: host {} is not allowed (ALLOWED_HOSTS)", req.method, req.path, *host);
      co_return forbidden("Host not allowed");
    }
    auto origin = req.header("origin");
    // A CORS preflight is OPTIONS carrying Access-Control-Request-Method; it skips the origin
    // check so it still gets its normal answer.
    const bool preflight = req.method == "OPTIONS" && req.header("access-control-request-method");
    if (origin && !preflight && !origin_allowed(policy, *origin)) {
      VQ_WARN(kTarget, "Refused {} {}: origin {} is not allowed (ALLOWED_ORIGINS)", req.method, req.path, *origin);
      co_return forbidden("Origin not allowed");
    }
    co_return co_await next(req);
  };
}

}  // namespace vq_server::middleware
