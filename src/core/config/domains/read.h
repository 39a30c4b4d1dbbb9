#pragma once
// Reading one setting of a domain record: a key that is missing or holds a
// value of another kind leaves the field's default in place, silently.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config/loader.h"

namespace vq_core::config::domains {

inline void read_text(const Value* value, std::string& field) {
  if (value == nullptr) return;
  if (const std::string* text = value->as_text()) field = *text;
}

inline void read_bool(const Value* value, bool& field) {
  if (value == nullptr) return;
  if (auto b = value->as_bool()) field = *b;
}

// A field narrower than 64 bits keeps the low bits of the integer.
template <typename Unsigned>
void read_uint(const Value* value, Unsigned& field) {
  if (value == nullptr) return;
  if (auto n = value->as_uint()) field = static_cast<Unsigned>(*n);
}

// The same readers for a dotted key of the process-wide document.
inline void read_text(std::string_view key, std::string& field) {
  const auto value = get_value(key);
  read_text(value ? &*value : nullptr, field);
}

inline void read_bool(std::string_view key, bool& field) {
  const auto value = get_value(key);
  read_bool(value ? &*value : nullptr, field);
}

template <typename Unsigned>
void read_uint(std::string_view key, Unsigned& field) {
  const auto value = get_value(key);
  read_uint(value ? &*value : nullptr, field);
}

// The record `Load` computes, computed on first use and kept for the process.
template <auto Load>
const auto& computed_once() {
  static const auto record = Load();
  return record;
}

}  // namespace vq_core::config::domains
