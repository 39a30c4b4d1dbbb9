#pragma once
// Byte-length limits on UTF-8 text that never split a character.
#include <cstddef>
#include <string>
#include <string_view>

namespace vq_core::utils {

// The largest index <= pos that starts a character (or is the end of text).
std::size_t floor_char_boundary(std::string_view text, std::size_t pos);
// The smallest index >= pos that starts a character (or is the end of text).
std::size_t ceil_char_boundary(std::string_view text, std::size_t pos);

// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view truncate_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Number of Unicode scalar values (by lead bytes) in UTF-8 text.
std::size_t char_count(std::string_view text);

// At most n characters; a longer text keeps its first n-3 characters and "...".
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);

// The text without leading and trailing ASCII white space.
std::string trim_whitespace(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every malformed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace vq_core::utils

namespace vq_core::utils {
// Bytes at the end of `bytes` that begin a sequence the text does not
// finish (0 to 3): a streaming reader keeps them for the next chunk.
std::size_t incomplete_tail(std::string_view bytes);
}  // namespace vq_core::utils
