/*
 * Strict UTF-8 checking and repair share valid_sequence_length, which accepts one well-formed
 * sequence at a time. is_valid_utf8 stops at the first bad sequence, and to_utf8_lossy replaces
 * it.
 */
#include "server/services/git/utf8.h"

namespace vq_server::services::git {

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
size_t valid_sequence_length(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t extra;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
  else return 0;
  if (size <= extra) return 0;
  for (size_t i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // E.g. C0 80 decodes to 0, which is below the two-byte minimum of 0x80, and ED A0 80 decodes to
  // 0xD800, a surrogate; both give 0.
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return extra + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const size_t n = valid_sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t n = valid_sequence_length(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is replaced and the scan restarts at the next byte, so a cut-off E2 82
      // becomes two U+FFFD.
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace vq_server::services::git
