#pragma once
// Base64 with the RFC 4648 standard alphabet and "=" padding.
#include <expected>
#include <string>
#include <string_view>

namespace vq_infra::text {

std::string base64_encode(std::string_view bytes);

// The length of the Base64 text of `byte_count` bytes.
constexpr std::size_t base64_size(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }
// Writes the Base64 text of `bytes` at `out`, which has room for
// base64_size(bytes.size()) characters, and answers its end: for callers
// that encode straight into a larger text.
char* base64_encode_to(char* out, std::string_view bytes);

// Strict: canonical padding required; blanks, a missing "=" or bits left over
// in the last symbol are errors with a short reason.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace vq_infra::text
