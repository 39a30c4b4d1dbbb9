/*
 * Reads typed fields out of parsed YAML values. A YamlRecord wraps one mapping and finds keys by
 * name and alias, refusing a key that occurs twice. The free functions convert a single scalar,
 * sequence or mapping to the C++ or JSON type a field needs. Every refusal throws a RecordFault
 * whose message has the form "invalid type: ..., expected ..." or names the missing, duplicate or
 * out-of-range field. The callers catch these faults.
 */
#include "core/llm/config/yaml_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vq_core::llm::config {
namespace {

// Describes the offending value for an error, for example "invalid type: string \"abc\", expected
// u32".
std::string found(const Value& value) {
  const Value& v = value.untagged();
  if (v.is_null()) return "unit value";
  if (auto b = v.as_bool()) return fmt::format("boolean `{}`", *b);
  if (const auto* n = std::get_if<std::uint64_t>(&v.data())) return fmt::format("integer `{}`", *n);
  if (const auto* n = std::get_if<std::int64_t>(&v.data())) return fmt::format("integer `{}`", *n);
  if (const auto* d = std::get_if<double>(&v.data())) return fmt::format("floating point `{}`", *d);
  if (const auto* s = v.as_text()) return fmt::format("string \"{}\"", *s);
  if (v.as_sequence()) return "a sequence";
  if (v.as_mapping()) return "a map";
  return "a value";
}

[[noreturn]] void wrong(const Value& value, std::string_view expected) {
  throw RecordFault{fmt::format("invalid type: {}, expected {}", found(value), expected)};
}

const vq_core::config::Mapping kEmptyMapping;
const vq_core::config::Sequence kEmptySequence;

}  // namespace

YamlRecord::YamlRecord(const Value& value, std::string_view struct_name) {
  // A key with no value reads as an empty record, so every field takes its default. A null for
  // which is_written_null holds is refused like any other non-mapping value.
  if (value.is_null() && !value.is_written_null()) {
    mapping_ = &kEmptyMapping;
    return;
  }
  mapping_ = value.is_null() ? nullptr : value.untagged().as_mapping();
  // The expected text names the struct, or "a map" for the plain name-to-entry mappings the
  // callers read.
  if (!mapping_) wrong(value, struct_name == "map" ? std::string("a map") : fmt::format("struct {}", struct_name));
}

const Value* YamlRecord::find(std::string_view key, std::initializer_list<std::string_view> aliases) const {
  const Value* hit = lookup(key, aliases);
  // Any null, however written, counts as absent, so optional fields read as empty.
  if (hit && hit->is_null()) return nullptr;
  return hit;
}

const Value* YamlRecord::find_defaulted(std::string_view key) const {
  const Value* hit = lookup(key, {});
  // Only a null with no value written counts as absent. A null for which is_written_null holds is
  // returned, and the reader it is passed to refuses it.
  if (hit && hit->is_null() && !hit->is_written_null()) return nullptr;
  return hit;
}

const Value* YamlRecord::lookup(std::string_view key, std::initializer_list<std::string_view> aliases) const {
  const Value* hit = nullptr;
  // The scan covers the whole mapping instead of stopping at the first hit, so a repeat is caught
  // even when the two entries use different aliases. Keys that are not text never match.
  for (const auto& [name, value] : *mapping_) {
    const std::string* text = name.as_text();
    if (!text) continue;
    bool matches = *text == key || std::ranges::find(aliases, std::string_view(*text)) != aliases.end();
    if (!matches) continue;
    if (hit) throw RecordFault{fmt::format("duplicate field `{}`", key)};
    hit = &value;
  }
  return hit;
}

const Value& YamlRecord::required(std::string_view key, std::initializer_list<std::string_view> aliases) const {
  // A key without a value still counts: it reads as an empty record or list.
  const Value* value = lookup(key, aliases);
  if (!value) throw RecordFault{fmt::format("missing field `{}`", key)};
  return *value;
}

std::vector<std::pair<std::string, const Value*>> YamlRecord::others(
    std::initializer_list<std::string_view> listed) const {
  std::vector<std::pair<std::string, const Value*>> rest;
  // Repeated keys are all returned in mapping order and are not reported. Callers that store them
  // in a map therefore keep the last one.
  for (const auto& [name, value] : *mapping_) {
    const std::string* text = name.as_text();
    if (!text || std::ranges::find(listed, std::string_view(*text)) != listed.end()) continue;
    rest.emplace_back(*text, &value);
  }
  return rest;
}

std::string text_of(const Value& value) {
  const Value& v = value.untagged();
  if (const auto* s = v.as_text()) return *s;
  // A plain scalar such as 1234 is still the text of a text field.
  if (auto b = v.as_bool()) return *b ? "true" : "false";
  if (const auto* n = std::get_if<std::uint64_t>(&v.data())) return std::to_string(*n);
  if (const auto* n = std::get_if<std::int64_t>(&v.data())) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v.data())) return vq_infra::json::format_f64(*d);
  wrong(value, "a string");
}

bool bool_of(const Value& value) {
  if (auto b = value.untagged().as_bool()) return *b;
  wrong(value, "a boolean");
}

std::uint64_t u64_of(const Value& value) {
  const Value& v = value.untagged();
  if (const auto* n = std::get_if<std::uint64_t>(&v.data())) return *n;
  // A signed integer is refused with "invalid value" instead of "invalid type".
  if (const auto* n = std::get_if<std::int64_t>(&v.data())) {
    throw RecordFault{fmt::format("invalid value: integer `{}`, expected u64", *n)};
  }
  wrong(value, "u64");
}

std::uint32_t u32_of(const Value& value) {
  const Value& v = value.untagged();
  if (const auto* n = std::get_if<std::uint64_t>(&v.data())) {
    // Example: 4294967295 fits; 4294967296 throws "invalid value: integer `4294967296`, expected
    // u32".
    if (*n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*n);
    throw RecordFault{fmt::format("invalid value: integer `{}`, expected u32", *n)};
  }
  if (const auto* n = std::get_if<std::int64_t>(&v.data())) {
    throw RecordFault{fmt::format("invalid value: integer `{}`, expected u32", *n)};
  }
  wrong(value, "u32");
}

std::int32_t i32_of(const Value& value) {
  const Value& v = value.untagged();
  std::optional<std::int64_t> number;
  if (const auto* n = std::get_if<std::uint64_t>(&v.data())) {
    if (*n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) number = static_cast<std::int64_t>(*n);
  } else if (const auto* n = std::get_if<std::int64_t>(&v.data())) {
    // Below the minimum, `number` stays empty and the check below throws. Example: 2147483648 from
    // the unsigned branch fails the same way.
    if (*n >= std::numeric_limits<std::int32_t>::min()) number = *n;
  } else {
    wrong(value, "i32");
  }
  if (!number) throw RecordFault{fmt::format("invalid value: {}, expected i32", found(value))};
  return static_cast<std::int32_t>(*number);
}

double f64_of(const Value& value) {
  const Value& v = value.untagged();
  // Booleans and texts are refused before as_number is asked for a number.
  if (v.as_bool() || v.as_text()) wrong(value, "f64");
  if (auto d = v.as_number()) return *d;
  wrong(value, "f64");
}

vq_infra::json::Json json_of(const Value& value) {
  using vq_infra::json::Json;
  const Value& v = value.untagged();
  // Mapping keys become text through text_of, so key 1 becomes "1". Anything that is neither a
  // scalar nor a sequence ends as an object, and is empty unless it is a mapping.
  if (v.is_null()) return nullptr;
  if (auto b = v.as_bool()) return *b;
  if (const auto* n = std::get_if<std::uint64_t>(&v.data())) return *n;
  if (const auto* n = std::get_if<std::int64_t>(&v.data())) return *n;
  if (const auto* d = std::get_if<double>(&v.data())) return *d;
  if (const auto* s = v.as_text()) return *s;
  if (const auto* items = v.as_sequence()) {
    Json array = Json::array();
    for (const auto& item : *items) array.push_back(json_of(item));
    return array;
  }
  Json object = Json::object();
  if (const auto* entries = v.as_mapping()) {
    for (const auto& [key, item] : *entries) object[text_of(key)] = json_of(item);
  }
  return object;
}

const vq_core::config::Sequence& sequence_of(const Value& value) {
  // A key with no value reads as an empty list, the same rule the constructor applies to records.
  if (value.is_null() && !value.is_written_null()) return kEmptySequence;
  if (const auto* items = value.untagged().as_sequence()) return *items;
  wrong(value, "a sequence");
}

}  // namespace vq_core::llm::config
