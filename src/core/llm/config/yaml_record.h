#pragma once
// Reading the model layer's YAML records from configuration values: keys
// matched exactly, unknown keys skipped, a key given twice (also under an
// alias) refused with "duplicate field `x`", a missing required key with
// "missing field `x`", a value of the wrong kind with "invalid type: ...".
#include "core/config/value.h"
#include "infra/json/json.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_core::llm::config {

using vq_core::config::Value;

// Thrown inside one record read and turned into an error at its entry point.
struct RecordFault {
  std::string message;
};

class YamlRecord {
 public:
  // An empty value (a key without a value) reads as an empty mapping; a
  // written null ("~") is refused.
  YamlRecord(const Value& value, std::string_view struct_name);

  // The value under `key` or one of its `aliases`; null counts as absent.
  // For optional fields.
  const Value* find(std::string_view key, std::initializer_list<std::string_view> aliases = {}) const;
  // Likewise, but a written null is handed on for its reader to refuse. For
  // fields that have a default other than none.
  const Value* find_defaulted(std::string_view key) const;
  const Value& required(std::string_view key, std::initializer_list<std::string_view> aliases = {}) const;
  // Keys of the mapping that are not in `listed`, in file order.
  std::vector<std::pair<std::string, const Value*>> others(std::initializer_list<std::string_view> listed) const;

 private:
  const Value* lookup(std::string_view key, std::initializer_list<std::string_view> aliases) const;
  const vq_core::config::Mapping* mapping_ = nullptr;
};

std::string text_of(const Value& value);
bool bool_of(const Value& value);
std::uint32_t u32_of(const Value& value);
std::uint64_t u64_of(const Value& value);
std::int32_t i32_of(const Value& value);
double f64_of(const Value& value);
vq_infra::json::Json json_of(const Value& value);
// A sequence (an empty value reads as an empty one; a written null is refused).
const vq_core::config::Sequence& sequence_of(const Value& value);

template <class F>
auto optional_of(const Value* value, F read) -> std::optional<decltype(read(*value))> {
  if (!value) return std::nullopt;
  return read(*value);
}

template <class F>
auto list_of(const Value& value, F read) -> std::vector<decltype(read(value))> {
  std::vector<decltype(read(value))> items;
  for (const auto& item : sequence_of(value)) items.push_back(read(item));
  return items;
}

}  // namespace vq_core::llm::config
