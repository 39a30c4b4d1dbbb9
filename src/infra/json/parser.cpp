// The strict parser. It walks the text the way the Rust JSON reader whose
// error texts we reproduce does, so a failure names the same place: some
// errors stand on the character just consumed, others ("peek" errors) on the
// character that could not be taken.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

#include "infra/json/node.h"
#include "infra/json/scalar_text.h"
#include "infra/text/utf8.h"
#include "infra/text/utf8_encode.h"

namespace vq_infra::json::detail {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What one parse needs besides the document: the containers being read and
// their children so far. Kept with the document so a reused parse allocates
// nothing once its buffers have grown to the usual sizes.
struct Scratch {
  struct Open {
    Index slot;        // the container
    Index first_kid;   // where its children begin in `kids`
  };
  std::vector<Open> open;   // containers being read, outermost first
  std::vector<Index> kids;  // their children so far, innermost last
};

// The bytes of an eight-byte word that end a plain run inside a string (the
// quote, the backslash, control characters) as a mask whose lowest set bit
// lies in the first such byte (the usual has-zero-byte and has-less-than
// tricks: a false mark can only follow a true one).
std::uint64_t string_stops(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t quote = zero_bytes(word ^ (kOnes * '"'));
  const std::uint64_t backslash = zero_bytes(word ^ (kOnes * '\\'));
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
  return quote | backslash | control;
}

class Parser {
 public:
  // Up to `max_depth` nested containers are read; the next one is refused.
  Parser(std::string_view text, Document& doc, Scratch& scratch, int max_depth)
      : s_(text), budget_(max_depth + 1), doc_(doc), open_(scratch.open), kids_(scratch.kids) {
    // Small documents (stream chunks, typical bodies) are parsed in great
    // numbers: room up front saves the growth steps. Capped for big ones.
    const std::size_t guess = std::min<std::size_t>(text.size() / 8 + 2, 256);
    doc_.nodes.resize(guess);
    doc_.children.reserve(guess);
    doc_.strings.reserve(std::min<std::size_t>(text.size(), 4096));
    open_.clear();
    kids_.clear();
  }

  void run() {
    if (value(0)) {
      skip_blanks();
      if (!at_end()) peek_fail("trailing characters");
    }
    while (!open_.empty()) close(false);  // containers an error left open, innermost first
    doc_.nodes.resize(used_nodes_);
    doc_.error = std::move(error_);
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  Node& node(Index slot) { return doc_.nodes[slot]; }
  Index here() const { return static_cast<Index>(i_); }

  // Nodes are added in bulk, ahead of need, and the unused rest is dropped
  // when the parse ends: one size check per node rather than a full append.
  Index add_node() {
    if (used_nodes_ == doc_.nodes.size()) doc_.nodes.resize(doc_.nodes.size() * 2);
    return static_cast<Index>(used_nodes_++);
  }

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

  // A container's children are gathered per nesting level and stored
  // contiguously once it closes (or once an error ends the parse).
  void open(Index slot, Kind kind) {
    node(slot).kind = kind;
    node(slot).complete = false;
    open_.push_back(Scratch::Open{slot, static_cast<Index>(kids_.size())});
  }
  void adopt(Index child) { kids_.push_back(child); }
  void close(bool complete) {
    const Scratch::Open open = open_.back();
    const auto first = kids_.begin() + open.first_kid;
    Node& n = node(open.slot);
    n.span = Node::Span{static_cast<Index>(doc_.children.size()), static_cast<Index>(kids_.end() - first)};
    n.complete = complete;
    doc_.children.insert(doc_.children.end(), first, kids_.end());
    kids_.erase(first, kids_.end());
    open_.pop_back();
  }

  bool value(Index slot) {
    skip_blanks();
    if (at_end()) return peek_fail("EOF while parsing a value");
    node(slot).start = here();
    switch (peek()) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        node(slot).kind = Kind::Null;
        break;
      case 't':
      case 'f': {
        const bool truth = peek() == 't';
        ++i_;
        if (!ident(truth ? "rue" : "alse")) return false;
        node(slot).kind = Kind::Bool;
        node(slot).flag = truth;
        break;
      }
      case '-':
        ++i_;
        if (!number(false, slot)) return false;
        break;
      case '"': {
        ++i_;
        if (!string(node(slot))) return false;  // reads into the node: no copy of a half-written one
        node(slot).kind = Kind::String;
        break;
      }
      case '[':
      case '{': {
        if (--budget_ == 0) return peek_fail("recursion limit exceeded");
        const bool is_array = peek() == '[';
        ++i_;
        if (!(is_array ? array(slot) : object(slot))) return false;
        ++budget_;
        break;
      }
      default:
        if (is_digit(peek())) {
          if (!number(true, slot)) return false;
          break;
        }
        return peek_fail("expected value");
    }
    node(slot).end = here();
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
  bool number(bool positive, Index slot) {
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
        // Below a tenth of the maximum no digit can overflow: the exact check
        // is only needed for the last places of very long numbers.
        if (significand < kMax / 10) {
          significand = significand * 10 + digit;
        } else if (!overflowed && significand <= (kMax - digit) / 10) {
          significand = significand * 10 + digit;
        } else {
          overflowed = true;
        }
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
    Node& n = node(slot);
    if (!is_float) {
      if (positive) {
        n.kind = Kind::U64;
        n.u64 = significand;
        return true;
      }
      const auto negated = static_cast<std::int64_t>(0 - significand);
      if (negated < 0) {
        n.kind = Kind::I64;
        n.i64 = negated;
        return true;
      }
      n.kind = Kind::F64;  // "-0" and integers below the i64 range
      n.f64 = significand == 0 ? -0.0 : -static_cast<double>(significand);
      return true;
    }
    const double magnitude = decimal_to_double(s_.substr(digits_start, i_ - digits_start));
    if (std::isinf(magnitude)) return fail("number out of range");
    n.kind = Kind::F64;
    n.f64 = positive ? magnitude : -magnitude;
    return true;
  }

  // Reads a string's characters: in place when it holds no escape, else
  // decoded into the document's own buffer. `out` names them and `bad_utf8`
  // tells whether they are valid UTF-8 (checked when read).
  bool string(Node& out) {
    // Escapes always add valid UTF-8: only raw bytes above ASCII need the
    // check, and most strings have none.
    std::uint64_t raw_bits = 0;
    const std::size_t start = i_;
    i_ = plain_run_end(raw_bits);
    if (at_end()) return fail("EOF while parsing a string");
    if (peek() == '"') {
      ++i_;
      out.in_source = true;
      return finish_string(out, s_.substr(start, i_ - 1 - start), start, raw_bits);
    }
    const std::size_t first = doc_.strings.size();
    doc_.strings.append(s_.substr(start, i_ - start));
    for (;;) {
      const char c = peek();
      ++i_;
      if (c == '"') {
        out.in_source = false;
        return finish_string(out, std::string_view(doc_.strings).substr(first), first, raw_bits);
      }
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (!escape(doc_.strings)) return false;
      const std::size_t run_start = i_;
      i_ = plain_run_end(raw_bits);
      doc_.strings.append(s_.substr(run_start, i_ - run_start));
      if (at_end()) return fail("EOF while parsing a string");
    }
  }
  bool finish_string(Node& out, std::string_view chars, std::size_t first, std::uint64_t raw_bits) {
    out.bad_utf8 = (raw_bits & 0x8080808080808080ULL) != 0 && !text::is_valid_utf8(chars);
    if (out.bad_utf8 && !doc_.first_bad_utf8) doc_.first_bad_utf8 = i_;
    out.span = Node::Span{static_cast<Index>(first), static_cast<Index>(chars.size())};
    return true;
  }
  // Where the run of plain string bytes from the current place ends; ORs the
  // bytes passed into `raw_bits`. Eight bytes at a time up to the last word.
  std::size_t plain_run_end(std::uint64_t& raw_bits) const {
    static_assert(std::endian::native == std::endian::little, "the word scan reads bytes in memory order");
    std::size_t at = i_;
    while (at + 8 <= s_.size()) {
      std::uint64_t word;
      std::memcpy(&word, s_.data() + at, sizeof word);
      if (const std::uint64_t stops = string_stops(word)) {
        const int stop_byte = std::countr_zero(stops) / 8;
        raw_bits |= word & ((std::uint64_t{1} << (8 * stop_byte)) - 1);
        return at + static_cast<std::size_t>(stop_byte);
      }
      raw_bits |= word;
      at += 8;
    }
    for (; at < s_.size(); ++at) {
      const auto c = static_cast<unsigned char>(s_[at]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      raw_bits |= c;
    }
    return at;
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
      const int v = hex_digit_value(s_[i_ + k]);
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
      vq_infra::text::append_utf8(out, n);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return fail("EOF while parsing a string");
      if (s_[i_++] != expected) return fail("unexpected end of hex escape");
    }
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    vq_infra::text::append_utf8(out, (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000);
    return true;
  }

  bool array(Index slot) {
    open(slot, Kind::Array);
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
      const Index child = add_node();
      adopt(child);
      if (!value(child)) return false;
    }
    ++i_;
    close(true);
    return true;
  }

  bool object(Index slot) {
    open(slot, Kind::Object);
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
      const Index key = add_node();  // left out of the object when its text fails
      node(key).start = here();
      ++i_;
      if (!string(node(key))) return false;
      node(key).kind = Kind::Key;
      node(key).end = here();
      const Index member = add_node();
      adopt(key);
      adopt(member);
      skip_blanks();
      if (at_end()) return peek_fail("EOF while parsing an object");
      if (peek() != ':') return peek_fail("expected `:`");
      ++i_;
      node(key).flag = true;
      if (!value(member)) return false;
    }
    ++i_;
    close(true);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int budget_;
  Document& doc_;
  std::vector<Scratch::Open>& open_;
  std::vector<Index>& kids_;
  std::size_t used_nodes_ = 1;  // the root
  std::optional<SyntaxError> error_;
};

// Numbers a Json value's nodes in reading order.
class JsonNumbering {
 public:
  explicit JsonNumbering(Document& doc) : doc_(doc) {}

  void build(const Json& value, Index slot) {
    doc_.nodes[slot].start = counter_++;
    switch (value.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded: doc_.nodes[slot].kind = Kind::Null; break;
      case Json::value_t::boolean:
        doc_.nodes[slot].kind = Kind::Bool;
        doc_.nodes[slot].flag = value.get<bool>();
        break;
      case Json::value_t::number_unsigned:
        doc_.nodes[slot].kind = Kind::U64;
        doc_.nodes[slot].u64 = value.get<std::uint64_t>();
        break;
      case Json::value_t::number_integer: {
        const auto v = value.get<std::int64_t>();
        doc_.nodes[slot].kind = v < 0 ? Kind::I64 : Kind::U64;
        doc_.nodes[slot].i64 = v;
        break;
      }
      case Json::value_t::number_float:
        doc_.nodes[slot].kind = Kind::F64;
        doc_.nodes[slot].f64 = value.get<double>();
        break;
      case Json::value_t::string:
        doc_.nodes[slot].kind = Kind::String;
        doc_.nodes[slot].span = add_text(value.get_ref<const std::string&>());
        break;
      case Json::value_t::binary: {
        const auto& bytes = value.get_binary();
        const Index first = reserve_children(slot, Kind::Array, bytes.size());
        for (std::size_t k = 0; k < bytes.size(); ++k) {
          const Index c = doc_.children[first + k];
          doc_.nodes[c].kind = Kind::U64;
          doc_.nodes[c].u64 = bytes[k];
          doc_.nodes[c].start = doc_.nodes[c].end = counter_++;
        }
        break;
      }
      case Json::value_t::array: {
        const Index first = reserve_children(slot, Kind::Array, value.size());
        for (std::size_t k = 0; k < value.size(); ++k) build(value[k], doc_.children[first + k]);
        break;
      }
      case Json::value_t::object: {
        const Index first = reserve_children(slot, Kind::Object, 2 * value.size());
        std::size_t k = 0;
        for (const auto& [key, member] : value.items()) {
          Node& key_node = doc_.nodes[doc_.children[first + k]];
          key_node.kind = Kind::Key;
          key_node.flag = true;
          key_node.span = add_text(key);
          key_node.start = key_node.end = counter_++;
          build(member, doc_.children[first + k + 1]);
          k += 2;
        }
        break;
      }
    }
    doc_.nodes[slot].end = counter_++;
  }

 private:
  Node::Span add_text(std::string_view text) {
    const auto first = static_cast<Index>(doc_.strings.size());
    doc_.strings.append(text);
    return Node::Span{first, static_cast<Index>(text.size())};
  }

  Index reserve_children(Index slot, Kind kind, std::size_t count) {
    const auto first = static_cast<Index>(doc_.children.size());
    doc_.nodes[slot].kind = kind;
    doc_.nodes[slot].span = Node::Span{first, static_cast<Index>(count)};
    for (std::size_t k = 0; k < count; ++k) {
      doc_.nodes.emplace_back();
      doc_.children.push_back(static_cast<Index>(doc_.nodes.size() - 1));
    }
    return first;
  }

  Document& doc_;
  Index counter_ = 0;
};

}  // namespace

namespace {

void parse_into(std::string_view text, Document& doc, Scratch& scratch, int max_depth) {
  doc.source = text;
  if (text.size() >= std::numeric_limits<Index>::max()) {
    doc.error = SyntaxError{0, "input too large"};  // offsets are 32-bit; request bodies are far smaller
    return;
  }
  Parser(text, doc, scratch, max_depth).run();
}

}  // namespace

struct PooledDocument::Buffers {
  Document doc;
  Scratch scratch;

  void reset() {
    doc.nodes.clear();
    doc.nodes.emplace_back();
    doc.children.clear();
    doc.strings.clear();
    doc.source = {};
    doc.error.reset();
    doc.first_bad_utf8.reset();
  }
  // Buffers grown by a big body are given back rather than kept by the thread.
  bool worth_keeping() const {
    return doc.nodes.capacity() <= 16384 && doc.children.capacity() <= 16384 && doc.strings.capacity() <= 256 * 1024;
  }
};

namespace {

// Each thread's spare buffers; a handful covers reads nested in reads.
constexpr std::size_t kSpareBuffers = 4;
thread_local std::vector<std::unique_ptr<PooledDocument::Buffers>> spare_buffers;

}  // namespace

PooledDocument::PooledDocument(std::string_view text, int max_depth) {
  if (spare_buffers.empty()) {
    buffers_ = new Buffers;
  } else {
    buffers_ = spare_buffers.back().release();
    spare_buffers.pop_back();
    buffers_->reset();
  }
  doc_ = &buffers_->doc;
  parse_into(text, buffers_->doc, buffers_->scratch, max_depth);
}

PooledDocument::~PooledDocument() {
  std::unique_ptr<Buffers> owned(buffers_);
  if (spare_buffers.size() < kSpareBuffers && owned->worth_keeping()) spare_buffers.push_back(std::move(owned));
}

LineColumn line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  const auto breaks = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  return LineColumn{breaks + 1, offset - line_start};
}

Document document_from_json(const Json& value) {
  Document doc;
  JsonNumbering(doc).build(value, 0);
  return doc;
}

std::optional<Index> first_bad_text(const Document& doc, Index index) {
  if (!doc.first_bad_utf8) return std::nullopt;
  const Node& node = doc.nodes[index];
  if (node.bad_utf8) return index;
  for (Index child : doc.kids(node)) {
    if (auto bad = first_bad_text(doc, child)) return bad;
  }
  return std::nullopt;
}

Json node_to_json(const Document& doc, Index index) {
  const Node& node = doc.nodes[index];
  switch (node.kind) {
    case Kind::Absent:
    case Kind::Null: return nullptr;
    case Kind::Bool: return node.flag;
    case Kind::U64: return node.u64;
    case Kind::I64: return node.i64;
    case Kind::F64: return node.f64;
    case Kind::String:
    case Kind::Text:
    case Kind::Key: return node.bad_utf8 ? text::utf8_lossy(doc.text(node)) : std::string(doc.text(node));
    case Kind::Array: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      const auto kids = doc.kids(node);
      items.reserve(kids.size());
      for (Index child : kids) items.push_back(node_to_json(doc, child));
      return out;
    }
    case Kind::Object: {
      Json out = Json::object();
      auto& entries = out.get_ref<Json::object_t&>();
      const auto kids = doc.kids(node);
      std::unordered_set<std::string_view> seen;
      for (std::size_t k = 0; k + 1 < kids.size(); k += 2) {
        const std::string_view key = doc.text(doc.nodes[kids[k]]);
        if (seen.insert(key).second) {
          entries.emplace_back(node_to_json(doc, kids[k]).get<std::string>(), node_to_json(doc, kids[k + 1]));
        } else {  // a repeated key: last value wins
          entries[node_to_json(doc, kids[k]).get<std::string>()] = node_to_json(doc, kids[k + 1]);
        }
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace vq_infra::json::detail
