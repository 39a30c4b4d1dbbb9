#pragma once
// Scalars read from text (query-string values, numbers given as strings) the
// way Rust's `str::parse` reads them, with its error texts, because those
// texts reach clients unchanged.
#include <concepts>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace vq_infra::json {

// The value of one hexadecimal digit, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "true" or "false" exactly; else "provided string was not `true` or `false`".
std::expected<bool, std::string> parse_bool_text(std::string_view text);

// Optional sign, digits with an optional fraction and exponent, or inf,
// infinity, nan in any case. Errors: "cannot parse float from empty string",
// "invalid float literal". Too large gives infinity, too small zero.
std::expected<double, std::string> parse_f64_text(std::string_view text);

// The value of a well-formed unsigned decimal number (digits, optional
// fraction, optional exponent): infinity when too large, zero when too small.
double decimal_to_double(std::string_view digits);

// Decimal digits after an optional "+" (or "-" for signed types). Errors:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in
// target type".
template <std::integral T>
std::expected<T, std::string> parse_int_text(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    if (text.size() == 1) return std::unexpected(std::string("invalid digit found in string"));
    if (text[0] == '-' && std::is_signed_v<T>) {
      negative = true;
      text.remove_prefix(1);
    } else if (text[0] == '+') {
      text.remove_prefix(1);
    }
  }
  T result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      if (result < (std::numeric_limits<T>::min() + digit) / 10) {
        return std::unexpected(std::string("number too small to fit in target type"));
      }
      result = static_cast<T>(result * 10 - digit);
    } else {
      if (result > (std::numeric_limits<T>::max() - digit) / 10) {
        return std::unexpected(std::string("number too large to fit in target type"));
      }
      result = static_cast<T>(result * 10 + digit);
    }
  }
  return result;
}

}  // namespace vq_infra::json
