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

// Writes `text` escaped (without quotes) at `out` and answers the end;
// `high` gathers the high bit of every byte, so the caller learns whether
// the text was plain ASCII without another pass over it. Eight bytes at a
// time, straight to the next escape: streamed lines of JSON carry a quote
// every few words. The output has room for six bytes a byte, so a whole
// word may be stored before its escape is known.
char* write_escaped(char* out, std::string_view text, std::uint64_t& high) {
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    std::memcpy(out, &word, sizeof word);
    const std::uint64_t escapes = escape_mask(word);
    if (escapes == 0) {
      high |= word;
      p += 8;
      out += 8;
      continue;
    }
    const auto plain = static_cast<std::size_t>(std::countr_zero(escapes) / 8);
    high |= word;  // the bytes after the escape are looked at again: no harm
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
    high |= c;
    if (kNeedsEscape[c]) {
      out = write_escape(out, c);
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  return out;
}

// Whether text that `write_escaped` gathered `high` from is valid UTF-8.
bool valid_after_scan(std::string_view text, std::uint64_t high) {
  return (high & kHighs) == 0 || text::is_valid_utf8(text);
}

}  // namespace

char* write_quoted(char* out, std::string_view text) {
  char* const start = out;
  *out = '"';
  std::uint64_t high = 0;
  char* end = write_escaped(out + 1, text, high);
  if (!valid_after_scan(text, high)) {
    // Rare: written again from the repaired text, which takes at most three
    // bytes for each byte replaced and so still fits.
    const std::string repaired = text::utf8_lossy(text);
    end = write_escaped(start + 1, repaired, high);
  }
  *end++ = '"';
  return end;
}

void append_quoted(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + quoted_size_bound(text.size()), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write_quoted(data + at, text) - data);
  });
}

bool append_quoted_utf8(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  bool valid = true;
  out.resize_and_overwrite(at + quoted_size_bound(text.size()), [&](char* data, std::size_t) {
    data[at] = '"';
    std::uint64_t high = 0;
    char* end = write_escaped(data + at + 1, text, high);
    valid = valid_after_scan(text, high);
    if (!valid) return at;
    *end++ = '"';
    return static_cast<std::size_t>(end - data);
  });
  return valid;
}

}  // namespace vq_infra::json
