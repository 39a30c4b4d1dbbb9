#pragma once
// Text that goes into a URL built from outside values (ids from the model,
// extra data of a request): everything but the unreserved characters is
// percent-encoded, so no value can add a path segment or a query key.
#include <string>
#include <string_view>

namespace vq_tools::utils {

// RFC 3986 unreserved characters stay; every other byte becomes "%XX".
std::string percent_encode_component(std::string_view text);
// application/x-www-form-urlencoded: unreserved bytes but "~" stay, "*"
// stays, a space is "+".
std::string form_encode(std::string_view text);

}  // namespace vq_tools::utils
