#pragma once
// JSON values of the client. Members keep their insertion order, so the
// orders built here are the orders on the wire; lines are compact JSON.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wrenlow {

using Json = nlohmann::ordered_json;

// Compact text of a value, by the project's one writer.
std::string compact(const Json& value);

// Parses one complete JSON text with the project's strict parser (surrounding
// white space allowed). The error is the parser's message with its position.
std::expected<Json, std::string> parse_json_text(std::string_view text);

// The value's member `key` when the value is an object that has it.
const Json* member(const Json& value, std::string_view key);
// The member's string when it is a JSON string.
std::optional<std::string> string_member(const Json& value, std::string_view key);

// A whole number (no fraction or exponent) as written in the text.
std::optional<std::int64_t> as_i64(const Json& value);
std::optional<std::uint64_t> as_u64(const Json& value);

// --- Record reading: the error texts every wire record reader gives. ---

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view value, std::span<const std::string_view> names);
// "invalid type: <what was found>, expected <expected>".
std::string invalid_type(const Json& found, std::string_view expected);

// Reads a JSON string that must equal one of `names`; gives its index.
std::expected<std::size_t, std::string> read_variant(const Json& value,
                                                     std::span<const std::string_view> names);

}  // namespace wrenlow
