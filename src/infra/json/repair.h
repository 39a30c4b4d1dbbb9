#pragma once
// Repair of the almost-JSON that language models write: text around the
// value, single or typographic quotes as delimiters, unescaped quotes inside
// strings, bare keys and words, trailing or missing commas, comments, Python
// literals, and values cut off before their end. Text that already parses is
// returned re-serialised.
#include <expected>
#include <string>
#include <string_view>

namespace vq_infra::json {

// The repaired value as compact JSON text, or why nothing could be made of it.
std::expected<std::string, std::string> repair_json(std::string_view text);

}  // namespace vq_infra::json
