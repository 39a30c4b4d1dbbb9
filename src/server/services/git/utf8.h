#pragma once
#include <string_view>

namespace vq_server::services::git {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace vq_server::services::git

#include <string>

namespace vq_server::services::git {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

}  // namespace vq_server::services::git
