/*
 * Reads booleans and floats from text with fixed error texts. parse_f64_text checks the shape of
 * the whole literal itself and passes only the unsigned digits to decimal_to_double.
 * decimal_to_double uses std::from_chars, and when that reports out of range, leading_exponent
 * decides whether the value overflowed or underflowed.
 */
#include "infra/json/scalar_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vq_infra::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the first argument is folded to lower case, so the second must already be lower case, as
// every literal passed here is; "INF" matches "inf".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y;
         });
}

// The power of ten of the leading significant digit (saturated), to tell an
// overflow from an underflow.
long leading_exponent(std::string_view digits) {
  // The power comes from the first nonzero digit's place. "1234.5e3" gives lead 3 plus exponent 3,
  // so 6. "0.00012" counts three zeros after the point, so lead is -4.
  long lead = 0;
  long zeros_after_point = 0;
  bool seen_point = false;
  bool seen_significant = false;
  std::size_t k = 0;
  for (; k < digits.size() && digits[k] != 'e' && digits[k] != 'E'; ++k) {
    const char c = digits[k];
    if (c == '.') {
      seen_point = true;
    } else if (!seen_significant && c == '0') {
      if (seen_point) ++zeros_after_point;
    } else if (!seen_significant) {
      seen_significant = true;
      lead = seen_point ? -zeros_after_point - 1 : 0;
    } else if (!seen_point) {
      ++lead;
    }
  }
  long exponent = 0;
  bool negative = false;
  if (k < digits.size()) {
    ++k;
    if (k < digits.size() && (digits[k] == '+' || digits[k] == '-')) negative = digits[k++] == '-';
    // Clamps the exponent at 100000000 so that a very long exponent cannot overflow long.
    for (; k < digits.size(); ++k) exponent = std::min(exponent * 10 + (digits[k] - '0'), 100000000L);
  }
  return lead + (negative ? -exponent : exponent);
}

}  // namespace

std::expected<bool, std::string> parse_bool_text(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(std::string("provided string was not `true` or `false`"));
}

double decimal_to_double(std::string_view digits) {
  double value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // On result_out_of_range the sign of the leading exponent picks the result. "1e400" gives 400,
    // so infinity. "1e-400" gives -400, so 0.0.
    return leading_exponent(digits) > 0 ? HUGE_VAL : 0.0;
  }
  return value;
}

std::expected<double, std::string> parse_f64_text(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  const auto invalid = [] { return std::unexpected(std::string("invalid float literal")); };
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  // The sign applies to infinity; "-nan" still gives a plain NaN.
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) return sign * HUGE_VAL;
  if (equals_ignoring_case(text, "nan")) return std::nan("");
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return invalid();
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // An exponent marker needs at least one digit, so "1e" and "1e+" are invalid.
    if (i == exponent_start) return invalid();
  }
  // Any trailing character, as in "1.5x", makes the whole literal invalid.
  if (i != text.size()) return invalid();
  // The sign has already been removed. A negative underflow therefore becomes -0.0 here.
  return sign * decimal_to_double(text);
}

}  // namespace vq_infra::json
