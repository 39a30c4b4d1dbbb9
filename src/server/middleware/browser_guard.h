#pragma once
// Keeps web pages from using the server through the user's browser. A request
// that carries an Origin (a browser sent it on behalf of a page) runs only when
// that page is served from this machine or is listed in ALLOWED_ORIGINS; the
// Host it names must be an address, "localhost" or listed in ALLOWED_HOSTS,
// so a name rebound to 127.0.0.1 by a hostile DNS server finds a wall.
// Requests without an Origin (programs, same-origin navigation) are untouched,
// and CORS preflights keep their answer.
#include "server/http/message.h"

#include <string>
#include <string_view>
#include <vector>

namespace vq_server::middleware {

struct BrowserPolicy {
  bool any_origin = false;
  std::vector<std::string> origins;  // "scheme://host[:port]", lower case
  bool any_host = false;
  std::vector<std::string> hosts;  // "host" or "host:port", lower case

  // ALLOWED_ORIGINS and ALLOWED_HOSTS: comma lists, "*" for any.
  static BrowserPolicy from_env();
};

bool origin_allowed(const BrowserPolicy& policy, std::string_view origin);
bool host_allowed(const BrowserPolicy& policy, std::string_view host);

// The layer that answers 403 before the handler when either check fails.
http::Layer browser_guard(BrowserPolicy policy);

}  // namespace vq_server::middleware
