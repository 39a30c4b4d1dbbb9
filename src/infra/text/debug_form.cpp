#include "infra/text/debug_form.h"

#include <cstdint>
#include <cstdio>

namespace vq_infra::text {
namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

// Characters Rust's Debug escapes although they are valid: combining marks
// (escaped so they do not fuse with the quote), and the non-printing ones:
// separators other than the blank, format controls, private use and
// noncharacters. The common ranges only; rarer scripts print as they are.
constexpr Range kEscaped[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},
    {0x0600, 0x0605}, {0x061C, 0x061C},   {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x2000, 0x200F}, {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},
    {0x3000, 0x3000}, {0x302A, 0x302F},   {0x3099, 0x309A},   {0xD800, 0xF8FF},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x1F3FB, 0x1F3FF},
    {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

bool escaped_unicode(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;
  // Catches the noncharacters ending in FFFE or FFFF in every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return true;
  for (const Range& r : kEscaped) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

// Decodes one UTF-8 sequence; invalid bytes come back as U+FFFD, one byte each.
std::uint32_t next_code_point(std::string_view s, std::size_t& i, std::size_t& length) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  // The length comes from the lead byte alone. A stray continuation byte (0x80 to 0xBF) gives 0,
  // and both that and a sequence running past the end count as one bad byte.
  length = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (length == 0 || i + length > s.size()) {
    length = 1;
    return 0xFFFD;
  }
  // Masks off the length marker: for two bytes 0x7F >> 2 is 0x1F, so "é" (C3 A9) gives 0x03, then
  // (0x03 << 6) | 0x29 = 0xE9.
  std::uint32_t cp = length == 1 ? b0 : b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    // Only the lead byte is consumed, so the next step starts at the byte right after it.
    if ((b & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

}  // namespace

std::string debug_str(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    std::size_t length = 1;
    const std::uint32_t cp = next_code_point(value, i, length);
    switch (cp) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (escaped_unicode(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else if (cp == 0xFFFD && length == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(value.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string debug_opt(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_str(*value) + ")" : "None";
}

std::string debug_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_str(values[i]);
  }
  return out + "]";
}

std::string cause_chain(std::string_view message, const std::vector<std::string>& causes) {
  std::string out(message);
  for (const std::string& cause : causes) out += ": " + cause;
  return out;
}

}  // namespace vq_infra::text
