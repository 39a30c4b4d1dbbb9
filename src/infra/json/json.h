#pragma once
// The project's JSON value, its strict parser and its one compact writer.
//
// Wire texts follow the wording of the Rust JSON stack our clients already
// know: a syntax error reads "expected `,` or `}` at line 1 column 9", an
// empty input "EOF while parsing a value at line 1 column 0". Record reading
// (typed fields, defaults, exact error texts) lives in reader.h.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vq_infra::json {

using Json = nlohmann::ordered_json;

// A complete error text, position included where one is known.
struct JsonError {
  std::string message;
};

// Parses one JSON value; whitespace may surround it, nothing else may follow.
// Integers become u64 when non-negative, i64 when negative, else f64; nesting
// is limited to 127 containers. A repeated object key keeps its first place
// and its last value.
std::expected<Json, JsonError> parse(std::string_view text);

// The compact form: no blanks, keys in insertion order, non-ASCII kept as
// UTF-8, floats in their shortest round-trip form ("1.0", "1e20", "1.5e-7"),
// non-finite floats as null.
std::string to_string(const Json& value);

// The indented form: two blanks per level, ": " after keys, empty containers
// as "[]" and "{}".
std::string to_string_pretty(const Json& value);

// The shortest text that reads back as the same double, in the compact
// writer's spelling ("1.0", "0.001", "1e20", "-1.5e-7").
std::string format_f64(double value);

}  // namespace vq_infra::json
