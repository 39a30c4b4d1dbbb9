#include "infra/json/direct_writer.h"

#include <array>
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

// Whether any of the eight bytes of `word` needs a look: a byte of 0x80 and
// above (UTF-8 to check), below 0x20, '"' or '\\'.
bool word_needs_look(std::uint64_t word) {
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  const std::uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | is_quote | is_backslash) & kHighs) != 0 || (word & kHighs) != 0;
}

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
  if (!is_ascii(text) && !text::is_valid_utf8(text)) {
    repaired = text::utf8_lossy(text);  // at most three bytes for each byte replaced
    text = repaired;
  }
  *out++ = '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) continue;
    if (i > run) std::memcpy(out, text.data() + run, i - run);
    out = write_escape(out + (i - run), c);
    run = i + 1;
  }
  if (text.size() > run) std::memcpy(out, text.data() + run, text.size() - run);
  out += text.size() - run;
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
