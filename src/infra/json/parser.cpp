// The strict parser. It walks the text the way the Rust JSON reader whose
// error texts we reproduce does, so a failure names the same place: some
// errors stand on the character just consumed, others ("peek" errors) on the
// character that could not be taken.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "infra/json/node.h"
#include "infra/json/scalar_text.h"
#include "infra/text/utf8.h"

namespace vq_infra::json::detail {
namespace {

// The reader refuses the 128th nested container.
constexpr int kNestingBudget = 128;

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Document run() {
    Document doc;
    if (value(doc.root)) {
      skip_blanks();
      if (!at_end()) peek_fail("trailing characters");
    }
    doc.error = std::move(error_);
    return doc;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++i_;
  }

  // An error standing where the parser is (after what it consumed).
  bool fail(const char* message) {
    error_ = SyntaxError{i_, message};
    return false;
  }
  // An error standing on the character the parser looked at but did not take.
  bool peek_fail(const char* message) {
    error_ = SyntaxError{std::min(i_ + 1, s_.size()), message};
    return false;
  }

  bool value(Node& out) {
    skip_blanks();
    if (at_end()) return peek_fail("EOF while parsing a value");
    out.start = i_;
    switch (peek()) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        out.kind = Kind::Null;
        break;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        out.kind = Kind::Bool;
        out.boolean = true;
        break;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        out.kind = Kind::Bool;
        break;
      case '-':
        ++i_;
        if (!number(false, out)) return false;
        break;
      case '"': {
        ++i_;
        std::string text;
        if (!string(text)) return false;
        out.kind = Kind::String;
        out.text = std::move(text);
        break;
      }
      case '[':
      case '{': {
        if (--budget_ == 0) return peek_fail("recursion limit exceeded");
        const bool is_array = peek() == '[';
        ++i_;
        if (!(is_array ? array(out) : object(out))) return false;
        ++budget_;
        break;
      }
      default:
        if (is_digit(peek())) {
          if (!number(true, out)) return false;
          break;
        }
        return peek_fail("expected value");
    }
    out.end = i_;
    return true;
  }

  bool ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return fail("EOF while parsing a value");
      if (s_[i_++] != expected) return fail("expected ident");
    }
    return true;
  }

  // Integers that fit stay integers (u64, or i64 when negative); anything
  // else becomes a double, which must be finite.
  bool number(bool positive, Node& out) {
    const std::size_t digits_start = i_;
    if (at_end()) return fail("EOF while parsing a value");
    const char first = s_[i_++];
    std::uint64_t significand = 0;
    bool overflowed = false;
    if (first == '0') {
      if (!at_end() && is_digit(peek())) return peek_fail("invalid number");
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (!at_end() && is_digit(peek())) {
        const auto digit = static_cast<std::uint64_t>(peek() - '0');
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        if (!overflowed && (significand > (kMax - digit) / 10)) overflowed = true;
        if (!overflowed) significand = significand * 10 + digit;
        ++i_;
      }
    } else {
      return fail("invalid number");
    }
    bool is_float = overflowed;
    if (!at_end() && peek() == '.') {
      ++i_;
      const std::size_t fraction_start = i_;
      while (!at_end() && is_digit(peek())) ++i_;
      if (i_ == fraction_start) {
        return at_end() ? peek_fail("EOF while parsing a value") : peek_fail("invalid number");
      }
      is_float = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return fail("EOF while parsing a value");
      if (!is_digit(s_[i_++])) return fail("invalid number");
      while (!at_end() && is_digit(peek())) ++i_;
      is_float = true;
    }
    if (!is_float) {
      if (positive) {
        out.kind = Kind::U64;
        out.u64 = significand;
        return true;
      }
      const auto negated = static_cast<std::int64_t>(0 - significand);
      if (negated < 0) {
        out.kind = Kind::I64;
        out.i64 = negated;
        return true;
      }
      out.kind = Kind::F64;  // "-0" and integers below the i64 range
      out.f64 = -static_cast<double>(significand);
      if (significand == 0) out.f64 = -0.0;
      return true;
    }
    return to_double(positive, s_.substr(digits_start, i_ - digits_start), out);
  }

  bool to_double(bool positive, std::string_view digits, Node& out) {
    const double magnitude = decimal_to_double(digits);
    if (std::isinf(magnitude)) return fail("number out of range");
    out.kind = Kind::F64;
    out.f64 = positive ? magnitude : -magnitude;
    return true;
  }

  bool string(std::string& out) {
    for (;;) {
      const std::size_t run_start = i_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      out.append(s_.substr(run_start, i_ - run_start));
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      ++i_;
      if (c == '"') {
        if (!text::is_valid_utf8(out)) return fail("invalid unicode code point");
        return true;
      }
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (!escape(out)) return false;
    }
  }

  bool escape(std::string& out) {
    if (at_end()) return fail("EOF while parsing a string");
    switch (s_[i_++]) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return unicode_escape(out);
      default: return fail("invalid escape");
    }
  }

  bool hex4(std::uint32_t& out) {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return fail("EOF while parsing a string");
    }
    out = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_value(s_[i_ + k]);
      valid = valid && v >= 0;
      out = (out << 4) | static_cast<std::uint32_t>(v < 0 ? 0 : v);
    }
    i_ += 4;
    return valid || fail("invalid escape");
  }

  bool unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return fail("EOF while parsing a string");
      if (s_[i_++] != expected) return fail("unexpected end of hex escape");
    }
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    append_utf8(out, (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000);
    return true;
  }

  bool array(Node& out) {
    out.kind = Kind::Array;
    out.complete = false;
    for (bool first = true;; first = false) {
      skip_blanks();
      if (at_end()) return peek_fail("EOF while parsing a list");
      if (peek() == ']') break;
      if (!first) {
        if (peek() != ',') return peek_fail("expected `,` or `]`");
        ++i_;
        skip_blanks();
        if (at_end()) return peek_fail("EOF while parsing a value");
        if (peek() == ']') return peek_fail("trailing comma");
      }
      out.items.emplace_back();
      if (!value(out.items.back())) return false;
    }
    ++i_;
    out.complete = true;
    return true;
  }

  bool object(Node& out) {
    out.kind = Kind::Object;
    out.complete = false;
    for (bool first = true;; first = false) {
      skip_blanks();
      if (at_end()) return peek_fail("EOF while parsing an object");
      if (peek() == '}') break;
      if (!first) {
        if (peek() != ',') return peek_fail("expected `,` or `}`");
        ++i_;
        skip_blanks();
        if (at_end()) return peek_fail("EOF while parsing a value");
        if (peek() == '}') return peek_fail("trailing comma");
      }
      if (peek() != '"') return peek_fail("key must be a string");
      ++i_;
      std::string key;
      if (!string(key)) return false;
      Member& member = out.members.emplace_back(Member{std::move(key), i_, Node{}, false});
      skip_blanks();
      if (at_end()) return peek_fail("EOF while parsing an object");
      if (peek() != ':') return peek_fail("expected `:`");
      ++i_;
      member.value_begun = true;
      if (!value(out.members.back().value)) return false;
    }
    ++i_;
    out.complete = true;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int budget_ = kNestingBudget;
  std::optional<SyntaxError> error_;
};

void number_nodes(const Json& value, Node& out, std::size_t& counter) {
  out.start = counter++;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.kind = Kind::Null;
      break;
    case Json::value_t::boolean:
      out.kind = Kind::Bool;
      out.boolean = value.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      out.kind = Kind::U64;
      out.u64 = value.get<std::uint64_t>();
      break;
    case Json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      out.kind = v < 0 ? Kind::I64 : Kind::U64;
      out.i64 = v;
      out.u64 = static_cast<std::uint64_t>(v);
      break;
    }
    case Json::value_t::number_float:
      out.kind = Kind::F64;
      out.f64 = value.get<double>();
      break;
    case Json::value_t::string:
      out.kind = Kind::String;
      out.text = value.get_ref<const std::string&>();
      break;
    case Json::value_t::binary:
      out.kind = Kind::Array;
      for (auto byte : value.get_binary()) {
        Node& item = out.items.emplace_back();
        item.kind = Kind::U64;
        item.u64 = byte;
        item.start = item.end = counter++;
      }
      break;
    case Json::value_t::array:
      out.kind = Kind::Array;
      out.items.resize(value.size());
      for (std::size_t k = 0; k < value.size(); ++k) number_nodes(value[k], out.items[k], counter);
      break;
    case Json::value_t::object:
      out.kind = Kind::Object;
      out.members.reserve(value.size());
      for (const auto& [key, member] : value.items()) {
        Member& m = out.members.emplace_back(Member{key, counter++, Node{}});
        number_nodes(member, m.value, counter);
      }
      break;
  }
  out.end = counter++;
}

}  // namespace

Document parse_document(std::string_view text) { return Parser(text).run(); }

LineColumn line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  const auto breaks = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  return LineColumn{breaks + 1, offset - line_start};
}

Node node_from_json(const Json& value) {
  Node out;
  std::size_t counter = 0;
  number_nodes(value, out, counter);
  return out;
}

Json node_to_json(const Node& node) {
  switch (node.kind) {
    case Kind::Absent:
    case Kind::Null: return nullptr;
    case Kind::Bool: return node.boolean;
    case Kind::U64: return node.u64;
    case Kind::I64: return node.i64;
    case Kind::F64: return node.f64;
    case Kind::String:
    case Kind::Text: return node.text;
    case Kind::Array: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(node.items.size());
      for (const Node& item : node.items) items.push_back(node_to_json(item));
      return out;
    }
    case Kind::Object: {
      Json out = Json::object();
      auto& entries = out.get_ref<Json::object_t&>();
      std::unordered_set<std::string_view> seen;
      for (const Member& m : node.members) {
        if (seen.insert(m.key).second) {
          entries.emplace_back(m.key, node_to_json(m.value));
        } else {
          entries[m.key] = node_to_json(m.value);  // a repeated key: last value wins
        }
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace vq_infra::json::detail
