#pragma once
// Text that goes into a URL built from outside values (ids from the model,
// extra data of a request, passwords): everything but the unreserved
// characters is percent-encoded, so no value can add a path segment, a query
// key or a host.
#include <string>
#include <string_view>

namespace vq_infra::text {

// RFC 3986 unreserved characters stay; every other byte becomes "%XX".
std::string percent_encode_component(std::string_view text);
// application/x-www-form-urlencoded: letters, digits and "-._*" stay, a space
// is "+", every other byte "%XX".
std::string form_encode(std::string_view text);

}  // namespace vq_infra::text
