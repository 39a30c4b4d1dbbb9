#include "infra/json/direct_writer.h"

#include "infra/text/utf8.h"

namespace vq_infra::json {
namespace {

// The escape of a byte that cannot stand for itself inside a JSON string,
// or nothing when it can.
std::string_view escape_of(unsigned char c, char (&scratch)[6]) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default:
      if (c >= 0x20) return {};
      scratch[0] = '\\';
      scratch[1] = 'u';
      scratch[2] = '0';
      scratch[3] = '0';
      scratch[4] = kHex[c >> 4];
      scratch[5] = kHex[c & 0xF];
      return {scratch, 6};
  }
}

bool has_non_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return true;
  return false;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  std::string repaired;
  if (has_non_ascii(text) && !text::is_valid_utf8(text)) {
    repaired = text::utf8_lossy(text);
    text = repaired;
  }
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;
  char scratch[6];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    out.append(escape_of(c, scratch));
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace vq_infra::json
