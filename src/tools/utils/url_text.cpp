/*
 * Percent-encodes text byte by byte for URLs, in two variants: plain component encoding and form
 * encoding.
 */
#include "tools/utils/url_text.h"

#include <fmt/format.h>

#include <cctype>

namespace vq_tools::utils {
namespace {

// `also_kept` lists the punctuation kept besides letters and digits.
std::string encode(std::string_view text, std::string_view also_kept, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Taking the byte as unsigned keeps isalnum defined for UTF-8 bytes, and formats it as two hex
    // digits, so 0xC3 becomes "%C3".
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || also_kept.find(c) != std::string_view::npos)
      out += c;
    else if (space_as_plus && c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", b);
  }
  return out;
}

}  // namespace

std::string percent_encode_component(std::string_view text) { return encode(text, "-._~", false); }

std::string form_encode(std::string_view text) { return encode(text, "-._*", true); }

}  // namespace vq_tools::utils
