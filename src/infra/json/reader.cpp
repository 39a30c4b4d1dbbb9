/*
 * Turns parsed JSON nodes, or the pairs of a URL query string, into typed values, and collects the
 * errors met along the way. Context keeps only the error with the smallest offset, with the
 * current path and, for text input, a line and column. ValueRef wraps one node and routes each
 * failure to the offset where it belongs: a container's start, a scalar's end, or the spot after
 * the value. RecordReader locates a struct's fields one call at a time, by key or by position, and
 * finish() then reports missing, duplicate, short or extra members.
 */
#include "infra/json/reader.h"

#include <algorithm>

#include "infra/json/texts.h"
#include "infra/text/debug_form.h"
#include "infra/text/utf8.h"

namespace vq_infra::json {
namespace detail {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

void Context::fail(std::size_t offset, std::string_view message, bool placed, JsonError::Kind kind) {
  // Only a strictly earlier offset replaces the kept error, so at equal offsets the first one
  // reported wins.
  if (best_ && best_->offset <= offset) return;
  best_ = Recorded{offset, decorate(offset, message, placed), kind};
}

void Context::fail_syntax(const SyntaxError& error) {
  if (best_ && best_->offset <= error.offset) return;
  std::string message;
  // Unlike decorate, this uses the path saved at the cut, and a syntax error always gets a line
  // and column.
  if (style_ == Style::WithPath && !cut_path_.empty()) message = cut_path_ + ": ";
  message += error.message;
  const LineColumn at = line_column(text_, error.offset);
  message += " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
  best_ = Recorded{error.offset, std::move(message), JsonError::Kind::Syntax};
}

std::optional<JsonError> Context::take_error() {
  if (!best_) return std::nullopt;
  JsonError error{std::move(best_->message), best_->kind};
  best_.reset();
  return error;
}

// Keys are joined with dots and indexes are bracketed, so the segments a, 2, b give "a[2].b" and a
// leading index gives "[0].a".
std::string Context::render_path() const {
  std::string out;
  for (const Segment& s : path_) {
    if (s.is_index) {
      out += '[' + std::to_string(s.index) + ']';
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

void Context::note_cut(std::string_view key) {
  push(key);
  note_cut();
  pop();
}

void Context::note_cut_within(Index value) {
  // Follow the entries that were open when the parser stopped.
  std::size_t pushed = 0;
  // Each step goes down into the last child while that child is also cut. In an object the last
  // two children are the key and its value, so the key's text becomes the segment.
  for (Index at = value; is_cut(node(at));) {
    const auto kids = doc_.kids(at);
    if (kids.empty()) break;
    const Index last = kids.back();
    if (!is_cut(node(last))) break;
    if (node(at).kind == Kind::Array) {
      push(kids.size() - 1);
    } else {
      const Node& key = node(kids[kids.size() - 2]);
      if (!key.flag) break;  // stopped before the colon
      push(doc_.text(key));
    }
    ++pushed;
    at = last;
  }
  note_cut();
  // Every segment pushed on the way down is popped, leaving the path as it was on entry.
  for (; pushed > 0; --pushed) pop();
}

std::string Context::decorate(std::size_t offset, std::string_view message, bool placed) const {
  std::string out;
  if (style_ == Style::WithPath && !path_.empty()) out = render_path() + ": ";
  out += message;
  // Query input has no lines, and an unplaced message at the root has no spot to point to.
  if (origin_ == Origin::Text && placed) {
    const LineColumn at = line_column(text_, offset);
    out += " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
  }
  return out;
}

// Gives the position just past what closes the value. In "[1 , 2]" the 1 ends at 2; blanks are
// skipped to the comma at 3, the comma and the blank after it are skipped, and 5, the 2, is
// returned. A map member followed by a comma stops at the comma.
std::size_t Context::after_value(std::size_t end, Parent parent) const {
  if (origin_ != Origin::Text || parent == Parent::Root) return end;
  std::size_t i = end;
  while (i < text_.size() && is_blank(text_[i])) ++i;
  if (i >= text_.size()) return i;
  if (parent == Parent::Map && text_[i] == '}') return i + 1;
  if (parent == Parent::Seq && text_[i] == ']') return i + 1;
  if (parent == Parent::Seq && text_[i] == ',') {
    ++i;
    while (i < text_.size() && is_blank(text_[i])) ++i;
  }
  return i;
}

std::size_t Context::after_key(std::size_t key_end) const {
  if (origin_ != Origin::Text) return key_end;
  std::size_t i = key_end;
  while (i < text_.size() && is_blank(text_[i])) ++i;
  return i;
}

// An absent value yields nothing and records no error.
std::optional<std::uint64_t> read_integer(const ValueRef& v, const IntegerRange& range) {
  const Node& n = v.node();
  switch (n.kind) {
    case Kind::Absent: return std::nullopt;
    case Kind::U64:
      if (n.u64 <= range.max) return n.u64;
      v.fail_value(range.name);
      return std::nullopt;
    case Kind::I64:
      // A negative value in range is cast, so it wraps to its two's complement bit pattern.
      if (n.i64 >= range.min) return static_cast<std::uint64_t>(n.i64);
      v.fail_value(range.name);
      return std::nullopt;
    default:
      v.fail_type(range.name);
      return std::nullopt;
  }
}

std::optional<std::size_t> read_variant(const ValueRef& v, std::span<const std::string_view> names) {
  // A cut value already carries its syntax error, so nothing more is reported.
  if (v.is_cut()) return std::nullopt;
  if (!v.is_string() && !v.is_query_text()) {
    v.fail_type("variant identifier");
    return std::nullopt;
  }
  if (!v.check_text()) return std::nullopt;
  // The result is the name's position in names; the first match wins if a name repeats.
  const auto found = std::find(names.begin(), names.end(), v.text_view());
  if (found != names.end()) return static_cast<std::size_t>(found - names.begin());
  v.fail_at_end(unknown_variant_text(v.text_view(), names));
  return std::nullopt;
}

namespace {

// Form decoding: '+' becomes a space and %XX a byte, so "a%2Bb+c" gives "a+b c". A '%' not
// followed by two hex digits is kept as it is, and bytes that are not UTF-8 are replaced.
std::string form_decode(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_digit_value(raw[i + 1]) >= 0 && hex_digit_value(raw[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(raw[i + 1]) * 16 + hex_digit_value(raw[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return text::utf8_lossy(bytes);
}

}  // namespace

// Builds a one-level object of Key and Text nodes, one pair per query pair, all flagged as having
// their colon. Each node's start and end hold the pair's ordinal rather than a byte offset, so the
// earliest-error rule favours errors in earlier pairs.
Document query_document(std::string_view query) {
  Document doc;
  const auto pairs = query_pairs(query);
  Node& root = doc.nodes[0];
  root.kind = Kind::Object;
  // The root's span counts two children, a key and a value, for each pair.
  root.span = Node::Span{0, static_cast<Index>(2 * pairs.size())};
  Index order = 0;
  for (const auto& [key, value] : pairs) {
    for (const std::string* text : {&key, &value}) {
      Node n;
      n.kind = text == &key ? Kind::Key : Kind::Text;
      n.flag = true;
      n.span = Node::Span{static_cast<Index>(doc.strings.size()), static_cast<Index>(text->size())};
      n.start = n.end = order;
      doc.strings += *text;
      doc.nodes.push_back(n);
      doc.children.push_back(static_cast<Index>(doc.nodes.size() - 1));
    }
    ++order;
  }
  doc.nodes[0].end = order;
  return doc;
}

}  // namespace detail

using detail::Index;
using detail::Kind;
using detail::Node;

namespace {

// Two texts of equal length; field names are short, so a byte loop beats a
// call to memcmp.
bool key_equals(std::string_view a, std::string_view b) {
  // The caller must pass texts of equal length, as b is read at a's indexes.
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

}  // namespace

// Splits on '&' and skips empty pieces. Only the first '=' divides a pair, so "a=b=c&&d" gives
// ("a", "b=c") and ("d", "").
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(detail::form_decode(piece), std::string());
    } else {
      pairs.emplace_back(detail::form_decode(piece.substr(0, eq)), detail::form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

// ---- ValueRef ----

std::string ValueRef::text() const {
  // Bad UTF-8 is replaced here without reporting; check_text reports it.
  return node().bad_utf8 ? text::utf8_lossy(text_view()) : std::string(text_view());
}

bool ValueRef::check_text() const {
  if (!node().bad_utf8) return true;
  ctx_->fail_bad_text(node());
  return false;
}

bool ValueRef::is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }

double ValueRef::number() const {
  const Node& n = node();
  switch (n.kind) {
    case Kind::U64: return static_cast<double>(n.u64);
    case Kind::I64: return static_cast<double>(n.i64);
    case Kind::F64: return n.f64;
    // A value that is not a number reads as 0.
    default: return 0;
  }
}

std::optional<ValueRef> ValueRef::member(std::string_view key) const {
  if (!is_object()) return std::nullopt;
  const auto kids = ctx_->doc().kids(index_);
  // Children alternate key and value. The scan is linear and returns the first match; duplicates
  // are checked only by RecordReader::locate.
  for (std::size_t k = 0; k + 1 < kids.size(); k += 2) {
    if (ctx_->doc().text(ctx_->node(kids[k])) == key) return ValueRef(*ctx_, kids[k + 1], detail::Parent::Map);
  }
  return std::nullopt;
}

std::size_t ValueRef::size() const {
  const std::size_t count = ctx_->doc().kids(index_).size();
  // An object's children are key/value pairs, so its size is half the child count.
  return is_object() ? count / 2 : count;
}

ValueRef ValueRef::item(std::size_t index) const {
  // index must be below size(); for an object it counts raw children, keys included.
  return ValueRef(*ctx_, ctx_->doc().kids(index_)[index], detail::Parent::Seq);
}

std::string ValueRef::unexpected() const {
  const Node& n = node();
  switch (n.kind) {
    // An absent value is described as null.
    case Kind::Absent:
    case Kind::Null: return "null";
    case Kind::Bool: return n.flag ? "boolean `true`" : "boolean `false`";
    case Kind::U64: return "integer `" + std::to_string(n.u64) + "`";
    case Kind::I64: return "integer `" + std::to_string(n.i64) + "`";
    case Kind::F64: return "floating point `" + format_f64(n.f64) + "`";
    case Kind::String:
    case Kind::Text:
    case Kind::Key: return "string " + text::debug_str(text_view());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

void ValueRef::fail_type(std::string_view expected) const {
  // check_text has already reported a string with bad UTF-8, so no type error is added on top.
  if (is_cut() || !check_text()) return;  // a string must be read before it can be refused
  // A container is refused before it is entered; a scalar after it is read.
  const bool container = is_array() || is_object();
  const std::size_t at = container ? node().start : node().end;
  ctx_->fail(at, invalid_type_text(unexpected(), expected));
}

void ValueRef::fail_value(std::string_view expected) const {
  if (is_cut()) return;
  ctx_->fail(node().end, "invalid value: " + unexpected() + ", expected " + std::string(expected));
}

void ValueRef::fail_at_end(std::string_view message) const {
  if (is_cut()) return;
  ctx_->fail(node().end, message);
}

void ValueRef::fail(std::string_view message) const {
  if (is_cut()) return;
  // At the top nothing encloses the value to give the error a place.
  ctx_->fail(ctx_->after_value(node().end, parent_), message, parent_ != detail::Parent::Root);
}

// ---- scalar readers ----

namespace {

// Json holds only UTF-8: a string or key that is not fails the read.
Json whole_value(const ValueRef& v) {
  // Only the first bad string is reported, but the value is still converted and returned.
  if (auto bad = detail::first_bad_text(v.context().doc(), v.index())) {
    v.context().fail_bad_text(v.context().node(*bad));
  }
  return v.to_json();
}

}  // namespace

Json ValueReader<Json>::read(const ValueRef& v) {
  // For a cut value, the syntax error is noted with the path of the deepest open entry.
  if (detail::is_cut(v.node())) v.context().note_cut_within(v.index());
  return v.is_cut() ? Json() : whole_value(v);
}

std::string ValueReader<std::string>::read(const ValueRef& v) {
  // Query text never fails, because bad bytes were already replaced when it was decoded.
  if (v.is_query_text()) return v.text();
  if (v.is_string()) return v.check_text() ? v.text() : std::string();
  v.fail_type("a string");
  return {};
}

bool ValueReader<bool>::read(const ValueRef& v) {
  if (v.is_bool()) return v.boolean();
  // Query parameters are always text, so a boolean has to be parsed from it.
  if (v.is_query_text()) {
    auto parsed = parse_bool_text(v.text_view());
    if (parsed) return *parsed;
    v.fail_at_end(parsed.error());
    return false;
  }
  v.fail_type("a boolean");
  return false;
}

namespace {

double read_floating(const ValueRef& v, std::string_view name) {
  if (v.is_number()) return v.number();
  if (v.is_query_text()) {
    auto parsed = parse_f64_text(v.text_view());
    if (parsed) return *parsed;
    v.fail_at_end(parsed.error());
    return 0;
  }
  v.fail_type(name);
  return 0;
}

}  // namespace

double ValueReader<double>::read(const ValueRef& v) { return read_floating(v, "f64"); }

// The narrowing cast does no range check beyond what double holds.
float ValueReader<float>::read(const ValueRef& v) { return static_cast<float>(read_floating(v, "f32")); }

std::optional<double> lenient_f64(const ValueRef& v) {
  if (v.is_null() || v.is_cut()) return std::nullopt;
  if (v.is_number()) return v.number();
  // A string with bad UTF-8 has been reported by check_text, so the guard below keeps from adding
  // a second error.
  if ((v.is_string() && v.check_text()) || v.is_query_text()) {
    auto parsed = parse_f64_text(v.text_view());
    if (parsed) return *parsed;
    v.fail("failed to parse string as f64: " + parsed.error());
    return std::nullopt;
  }
  if (!v.is_string()) v.fail("expected number or string");
  return std::nullopt;
}

// ---- RecordReader ----

RecordReader::RecordReader(const ValueRef& value, std::string_view struct_name)
    : value_(value), struct_name_(struct_name), array_form_(value.is_array()) {
  // Every key is read to match it against the fields, so each must be text.
  detail::Context& ctx = value_.context();
  const auto kids = ctx.doc().kids(value_.index());  // builds the members of a lazy record
  if (!ctx.doc().first_bad_utf8) return;  // the parser saw no such text at all
  // Only object keys are checked. Fail keeps the earliest, so the first bad key is the one that
  // shows.
  for (std::size_t k = 0; !array_form_ && k < kids.size(); k += 2) {
    if (ctx.node(kids[k]).bad_utf8) ctx.fail_bad_text(ctx.node(kids[k]));
  }
}

std::optional<ValueRef> RecordReader::locate(std::string_view key, bool has_default, bool absent_ok) {
  // Each call takes the next slot, so in array form fields must be located in declaration order.
  const std::size_t index = next_index_++;
  detail::Context& ctx = value_.context();
  const auto kids = ctx.doc().kids(value_.index());
  const Node& n = value_.node();
  if (array_form_) {
    if (index < kids.size()) return ValueRef(ctx, kids[index], detail::Parent::Seq);
    // Only the first short index is kept, and only when the record was fully parsed; a cut record
    // already has its syntax error.
    if (!has_default && !short_at_ && n.complete) short_at_ = index;
    return std::nullopt;
  }
  const detail::Document& doc = ctx.doc();
  std::optional<std::size_t> first;
  for (std::size_t k = 0; k + 1 < kids.size(); k += 2) {
    const Node& key_node = doc.nodes[kids[k]];
    // Lengths first: most keys of a record differ from the one sought in it.
    if (key_node.span.count != key.size() || !key_equals(doc.text(key_node), key)) continue;
    if (!first) {
      first = k;
      continue;
    }
    // The duplicate is reported just after the second key, at its colon, and the scan stops there.
    ctx.fail(ctx.after_key(key_node.end), duplicate_field_text(key));
    break;
  }
  if (first) {
    // Marks that the final member was read as a field, so finish() does not report its cut a
    // second time.
    last_member_located_ = last_member_located_ || *first + 2 == kids.size();
    if (!ctx.node(kids[*first]).flag) return std::nullopt;  // cut before its colon: nothing to read
    return ValueRef(ctx, kids[*first + 1], detail::Parent::Map);
  }
  // Missing fields are noted only for a complete record and reported in finish(), in the order
  // they were located.
  if (!has_default && !absent_ok && n.complete) missing_.emplace_back(key);
  return std::nullopt;
}

detail::PathGuard RecordReader::enter(std::string_view key, const ValueRef& value) {
  // next_index_ has already moved past the field just located, so the index to enter is one less.
  if (array_form_) return detail::PathGuard(value_.context(), next_index_ - 1, &value.node());
  return detail::PathGuard(value_.context(), key, &value.node());
}

Json RecordReader::read_shaped(const ValueRef& v, Expect expect) {
  if (detail::is_cut(v.node())) v.context().note_cut_within(v.index());
  if (v.is_cut()) return Json();
  // On a shape mismatch an empty map or sequence is returned, so the caller still gets the
  // expected shape.
  if (expect == Expect::Map && !v.is_object()) {
    v.fail_type("a map");
    return Json::object();
  }
  if (expect == Expect::Seq && !v.is_array()) {
    v.fail_type("a sequence");
    return Json::array();
  }
  return whole_value(v);
}

void RecordReader::finish() {
  detail::Context& ctx = value_.context();
  const auto kids = ctx.doc().kids(value_.index());
  const Node& n = value_.node();
  if (!n.complete) {
    // The syntax error that cut the record short comes first; it lies in the
    // last member when that one was begun (and not read as a field).
    if (!array_form_ && !kids.empty() && !last_member_located_) {
      // The last two children are the final key and its value; a true flag means the parser got
      // past the colon.
      const Node& key = ctx.node(kids[kids.size() - 2]);
      if (key.flag && detail::is_cut(ctx.node(kids.back()))) ctx.note_cut(ctx.doc().text(key));
    }
    // An incomplete record reports no missing fields or lengths, only its syntax error.
    return;
  }
  if (!array_form_) {
    for (const std::string& key : missing_) ctx.fail(n.end, missing_field_text(key));
    return;
  }
  // For a 2-element array read into a struct with 3 required fields, locate sets short_at_ to 2
  // and next_index_ ends at 3, giving "invalid length 2, expected struct S with 3 elements".
  if (short_at_) {
    ctx.fail(n.end, "invalid length " + std::to_string(*short_at_) + ", expected struct " + std::string(struct_name_) +
                        " with " + std::to_string(next_index_) + " elements");
  } else if (next_index_ < kids.size()) {
    if (ctx.origin() == detail::Origin::Text) {
      // In text input, extra elements are a syntax error placed at the first unread element.
      ctx.fail(ctx.peeked(ctx.node(kids[next_index_]).start), "trailing characters", true, JsonError::Kind::Syntax);
    } else {
      ctx.fail(n.end, "invalid length " + std::to_string(kids.size()) + ", expected fewer elements in array");
    }
  }
}

}  // namespace vq_infra::json
