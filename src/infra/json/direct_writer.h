#pragma once
// Pieces for writing a large JSON answer straight into one string, for hot
// paths where building a Json value first costs more than the walk that
// produced the data. The output is byte for byte what to_string writes for
// the same value; the caller writes keys and punctuation in record order.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace vq_infra::json {

// Appends `text` as a JSON string (quotes included) in the compact writer's
// spelling: invalid UTF-8 repaired, only '"', '\\' and control characters
// escaped. Runs that need no escape are copied in one piece.
void append_quoted(std::string& out, std::string_view text);

inline void append_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

inline void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace vq_infra::json
