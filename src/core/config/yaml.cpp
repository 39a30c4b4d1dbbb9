/*
 * Parses YAML text with yaml-cpp and converts the node tree into configuration values. convert
 * reads each node's tag and hands the node to convert_untagged, which recurses through sequences
 * and mappings, types plain scalars with plain_scalar (booleans, nulls, integers, floats, else
 * text) and rejects repeated mapping keys when asked. The source text travels in Source so that a
 * written null can be told from an empty one by looking at it. Every error, whether thrown by the
 * parser or by the duplicate check, ends up as the error of parse_yaml.
 */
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

// Core-schema tags carry this prefix; convert strips it, so "tag:yaml.org,2002:str" reaches
// convert_untagged as "str".
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool all_of(std::string_view text, bool (*pred)(char)) {
  // Empty text fails, unlike std::ranges::all_of on its own.
  return !text.empty() && std::ranges::all_of(text, pred);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Integers: decimal, 0x, 0o and 0b forms with an optional sign.
std::optional<Value> plain_integer(std::string_view text) {
  const auto [negative, digits] = split_sign(text);
  text = digits;
  int base = 10;
  // Prefixes are lowercase only and need a digit after them; "0x" alone stays base 10 and then
  // fails because parsing stops at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // Any unparsed character means the text is not an integer, for instance "1.5" or "12ab".
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Only a decimal overflow becomes a float: "99999999999999999999" reads as about 1e20, while
    // an overflowing hex text falls through and ends as text.
    if (base == 10 && all_of(text, is_digit)) {
      // Too large for an integer: still a number.
      const double d = to_double(text);
      return Value(negative ? -d : d);
    }
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  if (!negative) return Value(magnitude);
  // kMinMagnitude is 2^63, the magnitude of the smallest int64.
  constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  // A magnitude beyond the int64 range becomes a negative double, exactly 2^63 becomes INT64_MIN,
  // and anything smaller is negated as a signed integer; "-0" therefore ends up stored as unsigned
  // zero.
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
  // NaN is matched on the whole text, so only unsigned spellings qualify; infinity is matched on
  // the body and keeps its sign.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return Value(std::numeric_limits<double>::quiet_NaN());
  }
  if (!is_decimal_float(body)) return std::nullopt;
  // The sign is part of the converted text, so "-2.5e-3" gives -0.0025.
  return Value(to_double(text));
}

Value plain_scalar(const std::string& text) {
  if (text == "true" || text == "True" || text == "TRUE") return Value(true);
  if (text == "false" || text == "False" || text == "FALSE") return Value(false);
  // An empty scalar is a null that was not written; the spelled-out forms mark it as written.
  if (text == "~" || text == "null" || text == "Null" || text == "NULL" || text.empty()) {
    return Value(Value::Null{!text.empty()});
  }
  // Integers are tried before floats, so "1" is an integer and "1." is a float.
  if (auto integer = plain_integer(text)) return *std::move(integer);
  if (auto number = plain_float(text)) return *std::move(number);
  return Value(text);
}

struct Source {
  std::string_view text;
  RepeatedKeys repeated;
};

// yaml-cpp gives "~" and an empty value the same null node; only the text at
// the node's mark tells them apart. An empty value's mark is the next token's,
// which may be a key spelled "null", hence the check for a following colon.
bool written_null_at(std::string_view text, int pos) {
  // A negative or past-the-end mark gives an unwritten null.
  if (pos < 0 || static_cast<std::size_t>(pos) >= text.size()) return false;
  const std::string_view rest = text.substr(static_cast<std::size_t>(pos));
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (!rest.starts_with(word)) continue;
    std::size_t at = word.size();
    // The word must end at a delimiter or at the end of the text, so "nullable" is not a null.
    if (at < rest.size() && std::string_view(" \t\r\n,]}#:").find(rest[at]) == std::string_view::npos) {
      return false;
    }
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
    // After spaces and tabs, a colon means the word is the next key, as with an empty value
    // followed by "null: 1".
    return at == rest.size() || rest[at] != ':';
  }
  return false;
}

Value convert(const YAML::Node& node, const Source& source);

// The node's value as its (explicit or implied) core type would read it.
Value convert_untagged(const YAML::Node& node, std::string_view tag, const Source& source) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      // yaml-cpp gives written and empty nulls the same node, so the source text at the node's
      // mark decides which one it is.
      return Value(Value::Null{written_null_at(source.text, node.Mark().pos)});
    case YAML::NodeType::Scalar:
      // Tag "!" is what yaml-cpp gives a quoted scalar, and "str" comes from an explicit string
      // tag; both keep the text as written, so a quoted "true" stays text.
      if (tag == "!" || tag == "str") return Value(node.Scalar());
      return plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Sequence items;
      for (const auto& item : node) items.push_back(convert(item, source));
      return Value(std::move(items));
    }
    case YAML::NodeType::Map: {
      Mapping entries;
      for (const auto& entry : node) {
        Value key = convert(entry.first, source);
        // Keys are compared as converted values against every earlier key, so "1" and "0x1" clash
        // as the same unsigned integer while "1" and "1.0" do not.
        if (source.repeated == RepeatedKeys::Refuse &&
            std::ranges::any_of(entries, [&](const auto& e) { return e.first == key; })) {
          // Line and column are reported 1-based from yaml-cpp's 0-based mark; parse_yaml catches
          // the throw and returns its message.
          throw std::runtime_error("duplicate entry with key \"" +
                                   (entry.first.IsScalar() ? entry.first.Scalar() : std::string("?")) +
                                   "\" at line " + std::to_string(entry.first.Mark().line + 1) +
                                   " column " + std::to_string(entry.first.Mark().column + 1));
        }
        entries.emplace_back(std::move(key), convert(entry.second, source));
      }
      return Value(std::move(entries));
    }
  }
  return Value();
}

Value convert(const YAML::Node& node, const Source& source) {
  const std::string& tag = node.Tag();
  // An empty tag, "?" or "!" means the node has no explicit tag.
  if (tag.empty() || tag == "?" || tag == "!") return convert_untagged(node, tag, source);
  if (std::string_view(tag).starts_with(kCoreTagPrefix)) {
    return convert_untagged(node, std::string_view(tag).substr(kCoreTagPrefix.size()), source);
  }
  // Any other tag wraps the value read as an untagged plain node, so its inner scalar is typed
  // even when quoted.
  return Value(Tagged{tag, std::make_shared<const Value>(convert_untagged(node, "?", source))});
}

}  // namespace

std::expected<Value, std::string> parse_yaml(std::string_view text, RepeatedKeys repeated) {
  try {
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    // Several documents are refused rather than reading only the first.
    if (documents.size() > 1) {
      return std::unexpected("deserializing from YAML containing more than one document is not supported");
    }
    // Empty text yields no document and so an unwritten null.
    if (documents.empty()) return Value();
    return convert(documents.front(), Source{text, repeated});
  } catch (const std::exception& e) {
    // Both the duplicate-key runtime_error and the parser's exceptions end here as the error text.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vq_core::config
