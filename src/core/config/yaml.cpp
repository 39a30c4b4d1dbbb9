#include "core/config/yaml.h"

#include "core/config/number_text.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace vq_core::config {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool all_of(std::string_view text, bool (*pred)(char)) {
  return !text.empty() && std::ranges::all_of(text, pred);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Integers: decimal, 0x, 0o and 0b forms with an optional sign.
std::optional<Value> plain_integer(std::string_view text) {
  const auto [negative, digits] = split_sign(text);
  text = digits;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    if (base == 10 && all_of(text, is_digit)) {
      // Too large for an integer: still a number.
      const double d = to_double(text);
      return Value(negative ? -d : d);
    }
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  if (!negative) return Value(magnitude);
  constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (magnitude > kMinMagnitude) return Value(-static_cast<double>(magnitude));
  if (magnitude == kMinMagnitude) return Value(std::numeric_limits<std::int64_t>::min());
  return Value(-static_cast<std::int64_t>(magnitude));
}

// Floats: [-+]?(.digits | digits(.digits?)?)([eE][-+]?digits)?, .inf and .nan.
std::optional<Value> plain_float(std::string_view text) {
  const auto [negative, body] = split_sign(text);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    const double inf = std::numeric_limits<double>::infinity();
    return Value(negative ? -inf : inf);
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return Value(std::numeric_limits<double>::quiet_NaN());
  }
  if (!is_decimal_float(body)) return std::nullopt;
  return Value(to_double(text));
}

Value plain_scalar(const std::string& text) {
  if (text == "true" || text == "True" || text == "TRUE") return Value(true);
  if (text == "false" || text == "False" || text == "FALSE") return Value(false);
  if (text == "~" || text == "null" || text == "Null" || text == "NULL" || text.empty()) {
    return Value();
  }
  if (auto integer = plain_integer(text)) return *std::move(integer);
  if (auto number = plain_float(text)) return *std::move(number);
  return Value(text);
}

Value convert(const YAML::Node& node);

// The node's value as its (explicit or implied) core type would read it.
Value convert_untagged(const YAML::Node& node, std::string_view tag) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Value();
    case YAML::NodeType::Scalar:
      if (tag == "!" || tag == "str") return Value(node.Scalar());
      return plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Sequence items;
      for (const auto& item : node) items.push_back(convert(item));
      return Value(std::move(items));
    }
    case YAML::NodeType::Map: {
      Mapping entries;
      for (const auto& entry : node) {
        Value key = convert(entry.first);
        if (std::ranges::any_of(entries, [&](const auto& e) { return e.first == key; })) {
          throw std::runtime_error("duplicate entry with key \"" +
                                   (entry.first.IsScalar() ? entry.first.Scalar() : std::string("?")) +
                                   "\" at line " + std::to_string(entry.first.Mark().line + 1) +
                                   " column " + std::to_string(entry.first.Mark().column + 1));
        }
        entries.emplace_back(std::move(key), convert(entry.second));
      }
      return Value(std::move(entries));
    }
  }
  return Value();
}

Value convert(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag.empty() || tag == "?" || tag == "!") return convert_untagged(node, tag);
  if (std::string_view(tag).starts_with(kCoreTagPrefix)) {
    return convert_untagged(node, std::string_view(tag).substr(kCoreTagPrefix.size()));
  }
  return Value(Tagged{tag, std::make_shared<const Value>(convert_untagged(node, "?"))});
}

}  // namespace

std::expected<Value, std::string> parse_yaml(std::string_view text) {
  try {
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    if (documents.size() > 1) {
      return std::unexpected("deserializing from YAML containing more than one document is not supported");
    }
    if (documents.empty()) return Value();
    return convert(documents.front());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vq_core::config
