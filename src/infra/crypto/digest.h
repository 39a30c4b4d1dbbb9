#pragma once
// Message digests and HMACs (OpenSSL) for request signatures: raw digests as
// byte strings, and their lower-case hexadecimal form.
#include <string>
#include <string_view>

namespace vq_infra::crypto {

std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
// RFC 2104 with the given key bytes.
std::string hmac_sha1(std::string_view key, std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal, two digits per byte.
std::string hex(std::string_view bytes);

}  // namespace vq_infra::crypto
