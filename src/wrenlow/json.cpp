/*
 * Thin wrappers over the project's JSON layer: compact writing, strict parsing, member lookup that
 * never throws, whole-number reading and the error texts shared by every record reader. The lookup
 * helpers give nullptr or nullopt when the value is not an object, the member is absent or it has
 * the wrong type, so callers can test each step without exceptions. invalid_type and read_variant
 * format their failures through the same layer, so all readers report errors in one wording.
 */
#include "wrenlow/json.h"

#include <fmt/format.h>

#include "infra/json/json.h"
#include "infra/json/texts.h"

namespace wrenlow {

std::string compact(const Json& value) { return vq_infra::json::to_string(value); }

std::expected<Json, std::string> parse_json_text(std::string_view text) {
  auto parsed = vq_infra::json::parse(text);
  // Only the parser's message text is kept; the rest of the error object is dropped.
  if (!parsed) return std::unexpected(parsed.error().message);
  return std::move(*parsed);
}

const Json* member(const Json& value, std::string_view key) {
  // Arrays, strings, numbers and null give nullptr here rather than reaching find.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Json& v) {
  // nlohmann reports unsigned values as integers too, so this branch takes only values stored
  // signed; floats such as 3.0 fall through to nullopt.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  // An unsigned value above INT64_MAX, for example 9223372036854775808, does not fit and gives
  // nullopt.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A value stored signed is accepted only when non-negative, so -1 gives nullopt.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::string missing_field(std::string_view key) { return vq_infra::json::missing_field_text(key); }
std::string duplicate_field(std::string_view key) { return vq_infra::json::duplicate_field_text(key); }

std::string unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  return vq_infra::json::unknown_variant_text(value, names);
}

std::string invalid_type(const Json& found, std::string_view expected) {
  std::string what;
  switch (found.type()) {
    case Json::value_t::null: what = "null"; break;
    case Json::value_t::boolean: what = fmt::format("boolean `{}`", found.get<bool>()); break;
    // compact writes the string with its quotes and escapes, so "abc" reads as: string "abc".
    case Json::value_t::string: what = fmt::format("string {}", compact(found)); break;
    case Json::value_t::number_integer: what = fmt::format("integer `{}`", compact(found)); break;
    // Signed and unsigned storage are both reported as "integer".
    case Json::value_t::number_unsigned: what = fmt::format("integer `{}`", compact(found)); break;
    case Json::value_t::number_float: what = fmt::format("floating point `{}`", compact(found)); break;
    case Json::value_t::array: what = "sequence"; break;
    case Json::value_t::object: what = "map"; break;
    default: what = "value"; break;
  }
  return vq_infra::json::invalid_type_text(what, expected);
}

std::expected<std::size_t, std::string> read_variant(const Json& value,
                                                     std::span<const std::string_view> names) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "variant identifier"));
  const auto& text = value.get_ref<const std::string&>();
  // The match is exact and case-sensitive; the first equal name gives the index.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  return std::unexpected(unknown_variant(text, names));
}

}  // namespace wrenlow
