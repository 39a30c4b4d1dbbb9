/*
 * Works on UTF-8 bytes by lead and continuation bytes. Boundary search, counting and truncation
 * only step over bytes of the form 10xxxxxx. Validation and repair use sequence_length, which
 * checks the full well-formed byte ranges. incomplete_tail lets a streaming reader hold back a
 * character split across chunks.
 */
#include "core/utils/utf8.h"

#include <cstdint>
#include <cstring>

namespace vq_core::utils {
namespace {

// Continuation bytes have 10 as their top two bits, the range 0x80 to 0xBF.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at i, or 0 when malformed.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  // lo and hi bound the second byte. The leads E0, ED, F0 and F4 narrow this range to shut out
  // overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  // C0, C1, F5 to FF and stray continuation bytes start no sequence and reach the malformed
  // return.
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) len = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) len = 4, hi = 0x8F;
  else return 0;
  // A sequence cut off by the end of the text is malformed here.
  if (i + len > s.size()) return 0;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < lo || second > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (!is_continuation(static_cast<unsigned char>(s[i + k]))) return 0;
  return len;
}

}  // namespace

std::size_t floor_char_boundary(std::string_view text, std::size_t pos) {
  // Any position at or past the end clamps to the size.
  if (pos >= text.size()) return text.size();
  while (pos > 0 && is_continuation(static_cast<unsigned char>(text[pos]))) --pos;
  return pos;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  while (pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

std::string_view truncate_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  // A limit beyond the text returns all of it, through the clamp in floor_char_boundary.
  return text.substr(0, floor_char_boundary(text, max_bytes));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Lead bytes are counted without decoding, so malformed input still gets a count.
  for (unsigned char c : text)
    if (!is_continuation(c)) ++n;
  return n;
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t n) {
  if (char_count(text) <= n) return std::string(text);
  // Three characters are left for the dots: a 10-character text with n = 5 keeps 2 characters plus
  // "...", 5 in all.
  const std::size_t keep = n >= 3 ? n - 3 : 0;
  std::size_t pos = 0, chars = 0;
  // Each step passes one lead byte and its continuation bytes, so pos ends on a boundary after
  // keep characters.
  while (pos < text.size() && chars < keep) {
    ++pos;
    while (pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
    ++chars;
  }
  return std::string(text.substr(0, pos)) + "...";
}

std::string trim_whitespace(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  // Empty or all-whitespace input gives an empty string.
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // ASCII runs dominate source text; skip them eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t block;
      std::memcpy(&block, bytes.data() + i, 8);
      // Any byte with its top bit set ends the fast path, and the sequence is then checked from i.
      if (block & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    const std::size_t len = sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_length(bytes, i);
    if (len == 0) {
      // Each malformed sequence yields one replacement character, and at least its first byte is
      // skipped.
      out += "\xEF\xBF\xBD";
      ++i;
      // A truncated sequence counts as one malformed sequence.
      while (i < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[i])) &&
             sequence_length(bytes, i) == 0)
        ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace vq_core::utils

namespace vq_core::utils {

std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // Only the last three bytes can start an unfinished sequence, since a lead wants at most three
  // more.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation: look further back
    const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Example: a text ending E2 82 finds a three-byte lead two back, so 2 bytes are held; a text
    // ending in ASCII gives 0.
    return want > back ? back : 0;
  }
  // A tail of only continuation bytes, or an empty text, gives 0.
  return 0;
}

}  // namespace vq_core::utils
