#include <string>

#include "infra/log/log.h"

namespace vq_infra::log {

std::string redact_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::string_view head = url.substr(0, scheme_end + 3);
  const std::string_view rest = url.substr(scheme_end + 3);
  // Passwords are often inserted unescaped, so they may hold "@", "/" or "?":
  // the host starts after the last "@". Erring this way can only hide more.
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view user_info = rest.substr(0, at);
  const auto colon = user_info.find(':');
  const auto path_start = user_info.find_first_of("/?#");
  // An "@" inside the path of a URL without user-info ("https://host/@scope").
  if (path_start != std::string_view::npos && (colon == std::string_view::npos || colon > path_start)) {
    return std::string(url);
  }
  const std::string kept =
      colon == std::string_view::npos ? "***" : std::string(user_info.substr(0, colon)) + ":***";
  return std::string(head) + kept + std::string(rest.substr(at));
}

}  // namespace vq_infra::log
