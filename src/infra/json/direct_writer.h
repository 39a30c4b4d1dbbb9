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

// The most bytes the JSON string of `text_size` bytes can take: every byte
// escaped as \u00XX, or replaced by U+FFFD, plus the quotes.
constexpr std::size_t quoted_size_bound(std::size_t text_size) { return 6 * text_size + 2; }

// Writes `text` as a JSON string (quotes included) at `out`, which has room
// for quoted_size_bound(text.size()) bytes, and answers the end. The
// spelling is the compact writer's: invalid UTF-8 repaired, only '"', '\\'
// and control characters escaped.
char* write_quoted(char* out, std::string_view text);

// The same, appended to a string.
void append_quoted(std::string& out, std::string_view text);

// The same for text that must be valid UTF-8 as it is: false, and `out`
// unchanged, when it is not. Validity is learnt while writing, so text
// checked this way is read once.
bool append_quoted_utf8(std::string& out, std::string_view text);

inline void append_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

inline void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace vq_infra::json
