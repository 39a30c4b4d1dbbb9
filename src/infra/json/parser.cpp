// The strict parser. It walks the text the way the Rust JSON reader whose
// error texts we reproduce does, so a failure names the same place: some
// errors stand on the character just consumed, others ("peek" errors) on the
// character that could not be taken.
#include <algorithm>
#include <bit>
#include <cassert>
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
  // On demand, only the top value is built: the containers inside it are
  // checked and left as spans of the text (Node::lazy) until a reader asks
  // for their children.
  Parser(std::string_view text, Document& doc, Scratch& scratch, int max_depth, Build build)
      : s_(text), budget_(max_depth + 1), on_demand_(build == Build::OnDemand), doc_(doc), open_(scratch.open),
        kids_(scratch.kids) {
    // Small documents (stream chunks, typical bodies) are parsed in great
    // numbers: room up front saves the growth steps. Capped for big ones.
    const std::size_t guess = std::min<std::size_t>(text.size() / 8 + 2, 256);
    doc_.nodes.resize(guess);
    doc_.children.reserve(guess);
    // Decoded strings are never longer than their escaped source, and each
    // string is decoded once: with room for the whole text the buffer never
    // moves while a reader holds views into it (keys on its path) and later
    // reads build more of the document. Untouched room costs no memory.
    const bool escapes = text.find('\\') != std::string_view::npos;
    doc_.strings.reserve(escapes && on_demand_ ? text.size() : std::min<std::size_t>(text.size(), 4096));
    open_.clear();
    kids_.clear();
  }

  // Builds the children of the lazy container `slot`, whose text was checked
  // when the document was parsed.
  Parser(Document& doc, Scratch& scratch, Index slot)
      : s_(doc.source),
        i_(doc.nodes[slot].start),
        budget_(std::numeric_limits<int>::max()),
        on_demand_(true),
        doc_(doc),
        open_(scratch.open),
        kids_(scratch.kids),
        first_new_node_(doc.nodes.size()),
        used_nodes_(doc.nodes.size()) {
    open_.clear();
    kids_.clear();
  }

  void run() {
    if (value<true>(0)) {
      skip_blanks();
      if (!at_end()) peek_fail("trailing characters");
    }
    while (!open_.empty()) close(false);  // containers an error left open, innermost first
    doc_.nodes.resize(used_nodes_);
    doc_.error = std::move(error_);
  }

  void expand(Index slot) {
    [[maybe_unused]] const bool built = value<true>(slot);
    assert(built && "a lazy container's text was checked when it was first parsed");
    doc_.nodes.resize(used_nodes_);
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  Node& node(Index slot) { return doc_.nodes[slot]; }
  Index here() const { return static_cast<Index>(i_); }

  // Nodes are added in bulk, ahead of need, and the unused rest is dropped
  // when the parse ends: one size check per node rather than a full append.
  // The step grows with what this parse has added, not with the document, so
  // building a small part of a big document stays cheap.
  Index add_node() {
    if (used_nodes_ == doc_.nodes.size()) {
      doc_.nodes.resize(doc_.nodes.size() + std::max<std::size_t>(16, used_nodes_ - first_new_node_));
    }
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
    node(slot).lazy = false;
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

  // Whether the container starting here gets its children built now: always
  // for a whole parse and for the value a parse is for; on demand, only the
  // containers a syntax error cut short (the reader walks into those).
  bool builds_container() {
    if (!on_demand_ || open_.empty()) return true;
    if (next_cut_ < cut_chain_.size() && cut_chain_[next_cut_] == i_) {
      ++next_cut_;
      return true;
    }
    return false;
  }

  // Reads one value. Build: into node `slot`; otherwise the text is only
  // checked, with the same errors at the same places.
  template <bool Build>
  bool value(Index slot) {
    skip_blanks();
    if (at_end()) return peek_fail("EOF while parsing a value");
    if constexpr (Build) node(slot).start = here();
    switch (peek()) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        if constexpr (Build) node(slot).kind = Kind::Null;
        break;
      case 't':
      case 'f': {
        const bool truth = peek() == 't';
        ++i_;
        if (!ident(truth ? "rue" : "alse")) return false;
        if constexpr (Build) {
          node(slot).kind = Kind::Bool;
          node(slot).flag = truth;
        }
        break;
      }
      case '-':
        ++i_;
        if (!number<Build>(false, slot)) return false;
        break;
      case '"': {
        ++i_;
        if constexpr (Build) {
          if (!string(node(slot))) return false;  // reads into the node: no copy of a half-written one
          node(slot).kind = Kind::String;
        } else {
          if (!skip_string()) return false;
        }
        break;
      }
      case '[':
      case '{': {
        if (--budget_ == 0) return peek_fail("recursion limit exceeded");
        if constexpr (Build) {
          if (!container(slot)) return false;
        } else {
          const bool is_array = peek() == '[';
          ++i_;
          if (!(is_array ? array<false>(slot) : object<false>(slot))) return false;
        }
        ++budget_;
        break;
      }
      default:
        if (is_digit(peek())) {
          if (!number<Build>(true, slot)) return false;
          break;
        }
        return peek_fail("expected value");
    }
    if constexpr (Build) node(slot).end = here();
    return true;
  }

  // A container in a built value: its children are built, or its text is
  // checked and kept as a lazy span. When the check meets a syntax error the
  // container is read again, this time building the containers that the
  // error left open (and only those), so the document holds the path to the
  // error as a whole parse would.
  bool container(Index slot) {
    const bool is_array = peek() == '[';
    if (!builds_container()) {
      const std::size_t start = i_;
      const int budget = budget_;
      skip_open_.clear();
      ++i_;
      if (is_array ? array<false>(slot) : object<false>(slot)) {
        node(slot).kind = is_array ? Kind::Array : Kind::Object;
        node(slot).lazy = true;
        node(slot).complete = true;
        return true;
      }
      cut_chain_ = skip_open_;  // outermost first
      next_cut_ = 0;
      error_.reset();
      i_ = start;
      budget_ = budget;
      [[maybe_unused]] const bool builds = builds_container();
      assert(builds);
    }
    ++i_;
    return is_array ? array<true>(slot) : object<true>(slot);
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
  template <bool Build>
  bool number(bool positive, [[maybe_unused]] Index slot) {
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
    if (!is_float) {
      if constexpr (Build) store_integer(node(slot), positive, significand);
      return true;
    }
    const double magnitude = decimal_to_double(s_.substr(digits_start, i_ - digits_start));
    if (std::isinf(magnitude)) return fail("number out of range");
    if constexpr (Build) {
      node(slot).kind = Kind::F64;
      node(slot).f64 = positive ? magnitude : -magnitude;
    }
    return true;
  }
  static void store_integer(Node& n, bool positive, std::uint64_t significand) {
    if (positive) {
      n.kind = Kind::U64;
      n.u64 = significand;
      return;
    }
    const auto negated = static_cast<std::int64_t>(0 - significand);
    if (negated < 0) {
      n.kind = Kind::I64;
      n.i64 = negated;
      return;
    }
    n.kind = Kind::F64;  // "-0" and integers below the i64 range
    n.f64 = significand == 0 ? -0.0 : -static_cast<double>(significand);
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
      if (!escape(&doc_.strings)) return false;
      const std::size_t run_start = i_;
      i_ = plain_run_end(raw_bits);
      doc_.strings.append(s_.substr(run_start, i_ - run_start));
      if (at_end()) return fail("EOF while parsing a string");
    }
  }
  bool finish_string(Node& out, std::string_view chars, std::size_t first, std::uint64_t raw_bits) {
    out.bad_utf8 = (raw_bits & kHighBits) != 0 && !text::is_valid_utf8(chars);
    if (out.bad_utf8 && !doc_.first_bad_utf8) doc_.first_bad_utf8 = i_;
    out.span = Node::Span{static_cast<Index>(first), static_cast<Index>(chars.size())};
    return true;
  }
  // Checks a string as `string` reads it, decoding nothing. Escapes only add
  // whole characters, so the decoded text is UTF-8 exactly when each run of
  // raw bytes between them is.
  bool skip_string() {
    bool bad = false;
    for (;;) {
      std::uint64_t raw_bits = 0;
      const std::size_t run_start = i_;
      i_ = plain_run_end(raw_bits);
      if ((raw_bits & kHighBits) != 0 && !text::is_valid_utf8(s_.substr(run_start, i_ - run_start))) bad = true;
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      ++i_;
      if (c == '"') break;
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (!escape(nullptr)) return false;
    }
    if (bad && !doc_.first_bad_utf8) doc_.first_bad_utf8 = i_;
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
  // Decodes one escape into `out` (only checks it when `out` is null).
  bool escape(std::string* out) {
    if (at_end()) return fail("EOF while parsing a string");
    char decoded = 0;
    switch (s_[i_++]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': return unicode_escape(out);
      default: return fail("invalid escape");
    }
    if (out != nullptr) *out += decoded;
    return true;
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

  bool unicode_escape(std::string* out) {
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      if (out != nullptr) vq_infra::text::append_utf8(*out, n);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return fail("EOF while parsing a string");
      if (s_[i_++] != expected) return fail("unexpected end of hex escape");
    }
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (out != nullptr) vq_infra::text::append_utf8(*out, (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000);
    return true;
  }

  // Checked containers note where they begin while they are open: when a
  // check fails, these are the containers the error cut short.
  template <bool Build>
  bool array(Index slot) {
    if constexpr (Build) {
      open(slot, Kind::Array);
    } else {
      skip_open_.push_back(i_ - 1);
    }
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
      if constexpr (Build) {
        const Index child = add_node();
        adopt(child);
        if (!value<true>(child)) return false;
      } else {
        if (!value<false>(slot)) return false;
      }
    }
    ++i_;
    if constexpr (Build) {
      close(true);
    } else {
      skip_open_.pop_back();
    }
    return true;
  }

  template <bool Build>
  bool object(Index slot) {
    if constexpr (Build) {
      open(slot, Kind::Object);
    } else {
      skip_open_.push_back(i_ - 1);
    }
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
      if constexpr (Build) {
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
        if (!value<true>(member)) return false;
      } else {
        ++i_;
        if (!skip_string()) return false;
        skip_blanks();
        if (at_end()) return peek_fail("EOF while parsing an object");
        if (peek() != ':') return peek_fail("expected `:`");
        ++i_;
        if (!value<false>(slot)) return false;
      }
    }
    ++i_;
    if constexpr (Build) {
      close(true);
    } else {
      skip_open_.pop_back();
    }
    return true;
  }

  static constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

  std::string_view s_;
  std::size_t i_ = 0;
  int budget_;
  bool on_demand_;
  Document& doc_;
  std::vector<Scratch::Open>& open_;
  std::vector<Index>& kids_;
  std::size_t first_new_node_ = 1;  // the nodes before it were there when this parse began
  std::size_t used_nodes_ = 1;      // the root
  std::optional<SyntaxError> error_;
  std::vector<std::size_t> skip_open_;  // containers being checked, outermost first
  std::vector<std::size_t> cut_chain_;  // after a failed check: the containers to build
  std::size_t next_cut_ = 0;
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

void parse_into(std::string_view text, Document& doc, Scratch& scratch, int max_depth, Build build) {
  doc.source = text;
  if (text.size() >= std::numeric_limits<Index>::max()) {
    doc.error = SyntaxError{0, "input too large"};  // offsets are 32-bit; request bodies are far smaller
    return;
  }
  Parser(text, doc, scratch, max_depth, build).run();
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

PooledDocument::PooledDocument(std::string_view text, int max_depth, Build build) {
  if (spare_buffers.empty()) {
    buffers_ = new Buffers;
  } else {
    buffers_ = spare_buffers.back().release();
    spare_buffers.pop_back();
    buffers_->reset();
  }
  doc_ = &buffers_->doc;
  parse_into(text, buffers_->doc, buffers_->scratch, max_depth, build);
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
  if (doc.nodes[index].bad_utf8) return index;
  for (Index child : doc.kids(index)) {
    if (auto bad = first_bad_text(doc, child)) return bad;
  }
  return std::nullopt;
}

void Document::build_children(Index container) const {
  // Expansions never nest (the parser reads text only), so one scratch per
  // thread serves them all; a big one is not kept.
  thread_local Scratch scratch;
  // Only parsed documents hold lazy containers, and what the parser writes
  // (nodes, children, strings, first_bad_utf8) is mutable.
  Parser(const_cast<Document&>(*this), scratch, container).expand(container);
  if (scratch.kids.capacity() > 65536) scratch.kids = {};
}

Json node_to_json(const Document& doc, Index index) {
  const Node node = doc.nodes[index];  // a copy: reading children may add nodes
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
      const auto kids = doc.kids(index);
      items.reserve(kids.size());
      for (Index child : kids) items.push_back(node_to_json(doc, child));
      return out;
    }
    case Kind::Object: {
      Json out = Json::object();
      auto& entries = out.get_ref<Json::object_t&>();
      const auto kids = doc.kids(index);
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
