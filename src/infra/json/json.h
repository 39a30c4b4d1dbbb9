#pragma once
// The project's JSON value, its strict parser and its one compact writer.
//
// Wire texts follow the wording of the Rust JSON stack our clients already
// know: a syntax error reads "expected `,` or `}` at line 1 column 9", an
// empty input "EOF while parsing a value at line 1 column 0". Record reading
// (typed fields, defaults, exact error texts) lives in reader.h.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vq_infra::json {

using Json = nlohmann::ordered_json;

// A complete error text, position included where one is known. `kind` tells
// text that is not JSON at all (Syntax: bad tokens, early end, trailing
// characters, nesting too deep, numbers out of range) from JSON that does not
// fit the record (Data); HTTP answers differ between the two.
struct JsonError {
  enum class Kind { Syntax, Data };
  std::string message;
  Kind kind = Kind::Data;
};

// Parses one JSON value; whitespace may surround it, nothing else may follow.
// Integers become u64 when non-negative, i64 when negative, else f64; nesting
// is limited to 128 containers. A repeated object key keeps its first place
// and its last value.
std::expected<Json, JsonError> parse(std::string_view text);

// The compact form: no blanks, keys in insertion order, non-ASCII kept as
// UTF-8, floats in their shortest round-trip form ("1.0", "1e20", "1.5e-7"),
// non-finite floats as null.
std::string to_string(const Json& value);

// The indented form: two blanks per level, ": " after keys, empty containers
// as "[]" and "{}".
std::string to_string_pretty(const Json& value);

// An optional value written as the value or null.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Adds `key` only when the optional holds a value (records whose optional
// members are left out rather than written as null).
template <class T>
void set_if_present(Json& object, const std::string& key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// The shortest text that reads back as the same double, in the compact
// writer's spelling ("1.0", "0.001", "1e20", "-1.5e-7").
std::string format_f64(double value);

}  // namespace vq_infra::json
