#include "infra/json/direct_writer.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "infra/text/utf8.h"

namespace vq_infra::json {
namespace {

// Bytes that cannot stand for themselves inside a JSON string.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

char* write_escape(char* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '\\';
  switch (c) {
    case '"': *out++ = '"'; break;
    case '\\': *out++ = '\\'; break;
    case '\b': *out++ = 'b'; break;
    case '\f': *out++ = 'f'; break;
    case '\n': *out++ = 'n'; break;
    case '\r': *out++ = 'r'; break;
    case '\t': *out++ = 't'; break;
    default:
      std::memcpy(out, "u00", 3);
      out[3] = kHex[c >> 4];
      out[4] = kHex[c & 0xF];
      out += 5;
  }
  return out;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of `word` that needs an escape (below 0x20, '"'
// or '\\'; bytes of 0x80 and above pass), in the byte order of memory. The
// lowest bit set is exact; bits above it may be spurious.
std::uint64_t escape_mask(std::uint64_t word) {
  static_assert(std::endian::native == std::endian::little);
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  const std::uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return (below_space | is_quote | is_backslash) & kHighs;
}

// Whether any of the eight bytes of `word` needs a look: a byte of 0x80 and
// above (UTF-8 to check), below 0x20, '"' or '\\'.
bool word_needs_look(std::uint64_t word) { return escape_mask(word) != 0 || (word & kHighs) != 0; }

// The length of the leading run of `text` that can be copied as it is.
std::size_t plain_prefix(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (word_needs_look(word)) break;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || kNeedsEscape[c]) break;
  }
  return i;
}

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (word & kHighs) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

}  // namespace

char* write_quoted(char* out, std::string_view text) {
  // Most names and paths are plain ASCII with nothing to escape: one copy.
  *out = '"';
  const std::size_t plain = plain_prefix(text);
  if (plain > 0) std::memcpy(out + 1, text.data(), plain);
  if (plain == text.size()) {
    out[plain + 1] = '"';
    return out + plain + 2;
  }
  std::string repaired;
  std::size_t done = plain;  // already written after the opening quote
  if (!is_ascii(text) && !text::is_valid_utf8(text)) {
    repaired = text::utf8_lossy(text);  // at most three bytes for each byte replaced
    text = repaired;
    done = 0;
  }
  out += 1 + done;
  // Eight bytes at a time, straight to the next escape: streamed lines of
  // JSON carry a quote every few words. The output has room for six bytes a
  // byte, so a whole word may be stored before its escape is known.
  const char* p = text.data() + done;
  const char* const end = text.data() + text.size();
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    std::memcpy(out, &word, sizeof word);
    const std::uint64_t escapes = escape_mask(word);
    if (escapes == 0) {
      p += 8;
      out += 8;
      continue;
    }
    const auto plain = static_cast<std::size_t>(std::countr_zero(escapes) / 8);
    p += plain;
    out += plain;
    const auto c = static_cast<unsigned char>(*p++);
    if (c == '"' || c == '\\') {  // by far the most common, kept off the general path
      out[0] = '\\';
      out[1] = static_cast<char>(c);
      out += 2;
    } else {
      out = write_escape(out, c);
    }
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kNeedsEscape[c]) {
      out = write_escape(out, c);
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  *out++ = '"';
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + quoted_size_bound(text.size()), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write_quoted(data + at, text) - data);
  });
}

}  // namespace vq_infra::json
