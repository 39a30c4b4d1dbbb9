#pragma once
// Number syntax shared by the YAML reader and the environment substitution.
#include <optional>
#include <string_view>

namespace vq_core::config {

struct SignedText {
  bool negative = false;
  std::string_view body;  // the text after an optional leading "+" or "-"
};

SignedText split_sign(std::string_view text);

// digits, "." and digits (at least one digit in all), then an optional
// exponent: "1", "1.", ".5", "2.5e-3". No sign, no words.
bool is_decimal_float(std::string_view body);

// The text (sign included) as a double; only for texts that passed the checks.
double to_double(std::string_view text);

}  // namespace vq_core::config
