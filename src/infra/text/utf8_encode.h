#pragma once
// Writing Unicode scalar values as UTF-8 (escape decoders of the JSON layer
// and of the streaming display filter).
#include <cstdint>
#include <string>

namespace vq_infra::text {

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace vq_infra::text
