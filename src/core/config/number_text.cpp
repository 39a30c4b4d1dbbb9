/*
 * Splits an optional sign off numeric text, checks the unsigned decimal float form, and converts
 * checked text to a double. Callers split the sign first and pass only the body to the check.
 */
#include "core/config/number_text.h"

#include <cstdlib>
#include <string>

namespace vq_core::config {
namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

SignedText split_sign(std::string_view text) {
  // Only one sign is removed: "--1" gives negative true with body "-1", which the float check then
  // refuses.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) return {text[0] == '-', text.substr(1)};
  return {false, text};
}

bool is_decimal_float(std::string_view body) {
  std::size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  // Digits before and after the point are counted together, so "." alone fails while "1." and ".5"
  // pass.
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exponent = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    // An exponent marker needs at least one digit, so "1e" and "1e+" fail.
    if (i == exponent) return false;
  }
  return i == body.size();
}

// strtod needs a terminated string, hence the copy; the end pointer is ignored because callers
// check the syntax first.
double to_double(std::string_view text) { return std::strtod(std::string(text).c_str(), nullptr); }

}  // namespace vq_core::config
