#include "infra/text/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace vq_infra::text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decode_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = decode_table();

// Every 12-bit value as its two symbols: three bytes take two look-ups
// instead of four, which halves the encoder's time on bodies of megabytes.
constexpr std::array<char, 8192> symbol_pairs() {
  std::array<char, 8192> t{};
  for (int v = 0; v < 4096; ++v) {
    t[2 * v] = kAlphabet[v >> 6];
    t[2 * v + 1] = kAlphabet[v & 63];
  }
  return t;
}
constexpr auto kPairs = symbol_pairs();

void put_pair(char* o, unsigned twelve_bits) { std::memcpy(o, &kPairs[2 * twelve_bits], 2); }

}  // namespace

char* base64_encode_to(char* o, std::string_view bytes) {
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // Six bytes a step, read as one big-endian word while eight are at hand.
  for (; i + 8 <= bytes.size(); i += 6) {
    std::uint64_t word;
    std::memcpy(&word, b + i, 8);
    word = __builtin_bswap64(word);
    put_pair(o, static_cast<unsigned>(word >> 52) & 0xfff);
    put_pair(o + 2, static_cast<unsigned>(word >> 40) & 0xfff);
    put_pair(o + 4, static_cast<unsigned>(word >> 28) & 0xfff);
    put_pair(o + 6, static_cast<unsigned>(word >> 16) & 0xfff);
    o += 8;
  }
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    put_pair(o, v >> 12);
    put_pair(o + 2, v & 0xfff);
    o += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const unsigned v = (b[i] << 16) | (rest == 2 ? b[i + 1] << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return o;
}

std::string base64_encode(std::string_view bytes) {
  // Written into a sized buffer: videos of a hundred megabytes pass through here.
  std::string out;
  // The size handed to the writer is not to be trusted with g++ 12: the end
  // it answers is.
  out.resize_and_overwrite(base64_size(bytes.size()), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(base64_encode_to(data, bytes) - data);
  });
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || kDecode[c] < 0)
        return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(c), i + k));
      v[k] = kDecode[c];
    }
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0))
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<int>(text[i + 3 - pad]), i + 3 - pad));
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace vq_infra::text
