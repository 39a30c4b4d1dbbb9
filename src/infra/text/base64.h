#pragma once
// Base64 with the RFC 4648 standard alphabet and "=" padding.
#include <expected>
#include <string>
#include <string_view>

namespace vq_infra::text {

std::string base64_encode(std::string_view bytes);

// Strict: canonical padding required; blanks, a missing "=" or bits left over
// in the last symbol are errors with a short reason.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace vq_infra::text
