#pragma once
// UTF-8 checks shared by the JSON layer and by anything that echoes bytes
// received from outside as text.
#include <string>
#include <string_view>

namespace vq_infra::text {

bool is_valid_utf8(std::string_view bytes);

// The bytes as text, each maximal invalid sequence replaced by U+FFFD (the
// same replacement rule as Rust's lossy conversion).
std::string utf8_lossy(std::string_view bytes);

// The text without the characters of Unicode's White_Space property at
// either end (U+0085, U+00A0, U+3000... as well as ASCII blanks), as Rust's
// str::trim removes them. Bytes that are not UTF-8 are never removed.
std::string_view trim_white_space(std::string_view text);

}  // namespace vq_infra::text
