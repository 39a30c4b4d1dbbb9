/*
 * Builds the fixed error texts of record reading by concatenating strings; unknown_variant_text
 * chooses its wording from how many names are allowed.
 */
#include "infra/json/texts.h"

namespace vq_infra::json {

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string missing_field_text(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field_text(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string unknown_variant_text(std::string_view variant, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(variant) + "`, ";
  if (names.empty()) return out + "there are no variants";
  out += "expected ";
  // Two names give "or" with no list. One name gives just "expected `a`", and three or more get
  // "one of" and commas.
  if (names.size() == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

}  // namespace vq_infra::json
