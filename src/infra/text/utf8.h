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

}  // namespace vq_infra::text
