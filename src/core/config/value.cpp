/*
 * Implements the configuration value: equality, tag unwrapping and typed accessors over the
 * variant. Every accessor first walks through any chain of tags with untagged and then picks one
 * alternative of the variant; a kind mismatch gives null or nullopt.
 */
#include "core/config/value.h"

namespace vq_core::config {

bool Tagged::operator==(const Tagged& other) const {
  // Both inner pointers are dereferenced, relying on a Tagged never holding a null value.
  return tag == other.tag && *value == *other.value;
}

Value::Value(std::int64_t n) {
  // Storing non-negative numbers as unsigned gives one form per integer, so Value(5) and
  // Value(std::uint64_t{5}) compare equal.
  if (n >= 0) {
    data_ = static_cast<std::uint64_t>(n);
  } else {
    data_ = n;
  }
}

// Variant equality: different alternatives never match, so integer 1 and float 1.0 differ, while
// any two nulls match whether written or not.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

const Value& Value::untagged() const {
  const Value* current = this;
  while (const auto* tagged = std::get_if<Tagged>(&current->data_)) current = tagged->value.get();
  return *current;
}

const std::string* Value::as_text() const { return std::get_if<std::string>(&untagged().data_); }

std::optional<bool> Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&untagged().data_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_uint() const {
  if (const auto* n = std::get_if<std::uint64_t>(&untagged().data_)) return *n;
  return std::nullopt;
}

std::optional<double> Value::as_number() const {
  const Data& data = untagged().data_;
  if (const auto* n = std::get_if<std::uint64_t>(&data)) return static_cast<double>(*n);
  if (const auto* n = std::get_if<std::int64_t>(&data)) return static_cast<double>(*n);
  if (const auto* d = std::get_if<double>(&data)) return *d;
  return std::nullopt;
}

const Mapping* Value::as_mapping() const { return std::get_if<Mapping>(&untagged().data_); }

const Sequence* Value::as_sequence() const { return std::get_if<Sequence>(&untagged().data_); }

const Value* Value::get(std::string_view name) const {
  const Mapping* mapping = as_mapping();
  if (mapping == nullptr) return nullptr;
  for (const auto& [key, value] : *mapping) {
    // The key is read without untagging, so a tagged key never matches; the first matching key in
    // file order wins.
    const auto* text = std::get_if<std::string>(&key.data_);
    if (text != nullptr && *text == name) return &value;
  }
  return nullptr;
}

}  // namespace vq_core::config
