#pragma once
// A configuration value: the YAML value tree the configuration document is
// made of, typed as YAML 1.2 types it. Values are plain data, so copies are
// independent of the document they came from.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vq_core::config {

class Value;
using Sequence = std::vector<Value>;
using Mapping = std::vector<std::pair<Value, Value>>;  // in file order

// A value carrying an explicit YAML tag (such as "!secret").
struct Tagged {
  std::string tag;
  std::shared_ptr<const Value> value;  // never null; shared because it is immutable
  bool operator==(const Tagged& other) const;
};

class Value {
 public:
  // `written` tells a null spelled out ("~", "null") from an empty value or
  // one that was never written; the two compare equal.
  struct Null {
    bool written;  // value-initialised (false) by Value()
    bool operator==(const Null&) const { return true; }
  };
  // Non-negative integers are always held unsigned, negative ones signed.
  using Data = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Sequence,
                            Mapping, Tagged>;

  Value() = default;
  Value(Null null) : data_(null) {}
  Value(bool b) : data_(b) {}
  Value(std::uint64_t n) : data_(n) {}
  Value(std::int64_t n);
  Value(int n) : Value(static_cast<std::int64_t>(n)) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Sequence s) : data_(std::move(s)) {}
  Value(Mapping m) : data_(std::move(m)) {}
  Value(Tagged t) : data_(std::move(t)) {}

  const Data& data() const { return data_; }
  bool operator==(const Value& other) const;

  // The accessors below look through tags: a tagged value reads as its inner
  // value. Each gives nothing when the value is of another kind.
  const Value& untagged() const;
  bool is_null() const { return std::holds_alternative<Null>(untagged().data_); }
  bool is_written_null() const {
    const auto* null = std::get_if<Null>(&untagged().data_);
    return null && null->written;
  }
  const std::string* as_text() const;
  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_uint() const;  // non-negative integers only
  std::optional<double> as_number() const;       // any integer or float
  const Mapping* as_mapping() const;
  const Sequence* as_sequence() const;
  // The entry of a mapping whose key is the text `name`.
  const Value* get(std::string_view name) const;

 private:
  Data data_;
};

}  // namespace vq_core::config
