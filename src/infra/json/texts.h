#pragma once
// The fixed error texts of record reading, for readers that check a shape by
// hand (tagged unions, values read from a database) and must say it the same
// way as the record reader.
#include <span>
#include <string>
#include <string_view>

namespace vq_infra::json {

// "invalid type: <found>, expected <expected>"
std::string invalid_type_text(std::string_view found, std::string_view expected);
// "missing field `key`"
std::string missing_field_text(std::string_view key);
// "duplicate field `key`"
std::string duplicate_field_text(std::string_view key);
// "unknown variant `x`, expected `a`", "... expected `a` or `b`",
// "... expected one of `a`, `b`, `c`", "... there are no variants"
std::string unknown_variant_text(std::string_view variant, std::span<const std::string_view> names);

}  // namespace vq_infra::json
