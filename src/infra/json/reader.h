#pragma once
// The strict record reader: the one way wire records are read from JSON text,
// from an already parsed Json, or from a query string.
//
// A record type declares its wire name and reads its fields in declaration
// order:
//
//   struct ThreadPositionUpdate {
//     static constexpr std::string_view json_name = "ThreadPositionUpdate";
//     std::string thread_id;
//     std::int32_t start_line = 0;
//     static ThreadPositionUpdate read_json(vq_infra::json::RecordReader& r) {
//       ThreadPositionUpdate u;
//       u.thread_id = r.required<std::string>("threadId");
//       u.start_line = r.required<std::int32_t>("startLineNumber");
//       return u;
//     }
//   };
//   auto update = vq_infra::json::read<ThreadPositionUpdate>(body);
//
// Field calls never stop early: a failed read records its error at the place
// in the text where it arises and gives a default value; the read then
// reports the error that stands first in the text (ties: the first
// recorded). That is the first error a front-to-back reader meets: type
// errors at the offending value, a repeated key at its second occurrence,
// missing fields (in declaration order) at the end of their object.
//
// The same record also reads from a JSON array of its field values in
// declaration order; trailing elements may be left off where the field has a
// default (`field`, or `custom` with a fallback).
//
// Value types: std::string, bool, the fixed-width integers (range checked),
// double, Json (any value, optionally shape checked), std::optional<T>,
// std::vector<T>, std::map / std::unordered_map from std::string, enums with
// a name table (see `json_variants` below) and records. Other types read
// through a specialisation of ValueReader<T> (a `static T read(const
// ValueRef&)` that reports through the ValueRef); unions pick their shape
// with `attempt<T>` (untagged) or read their tag first and then the variant
// with `read_detached<T>` (tagged).
#include <concepts>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "infra/json/json.h"
#include "infra/json/node.h"
#include "infra/json/scalar_text.h"

namespace vq_infra::json {

// How error texts are decorated. The agent request's own body reader uses
// Plain; the HTTP layer's standard JSON body extraction names the path to the
// failing value (nothing for the top value itself).
enum class Style {
  Plain,     // "missing field `role` at line 1 column 14"
  WithPath,  // "messages[0]: missing field `role` at line 1 column 14"
};

// The shape a Json field must have.
enum class Expect {
  Any,
  Map,  // an object ("invalid type: ..., expected a map")
  Seq,  // an array ("invalid type: ..., expected a sequence")
};

namespace detail {

enum class Origin { Text, Value, Query };
// What encloses a value: decides where an error raised after reading the
// value stands.
enum class Parent { Root, Map, Seq };

// Collects the first error of one read and the path to where it arose.
class Context {
 public:
  Context(Origin origin, const Document& doc, std::string_view text, Style style)
      : origin_(origin), doc_(doc), text_(text), style_(style) {}

  Origin origin() const { return origin_; }
  const Document& doc() const { return doc_; }
  const Node& node(Index index) const { return doc_.nodes[index]; }
  // Records `message` standing at `offset` unless an earlier error is known;
  // an unplaced message takes part in the ordering but shows no position.
  void fail(std::size_t offset, std::string_view message, bool placed = true,
            JsonError::Kind kind = JsonError::Kind::Data);
  // A string or key (a node) whose bytes are not UTF-8, met by a reader.
  void fail_bad_text(const Node& node) { fail(node.end, "invalid unicode code point", true, JsonError::Kind::Syntax); }
  void fail_syntax(const SyntaxError& error);
  bool failed() const { return best_.has_value(); }
  std::optional<JsonError> take_error();

  // Where an error raised after reading a value (a custom check, a failed
  // shape decision) stands: past the blanks that follow, and past the closing
  // bracket when one follows.
  std::size_t after_value(std::size_t end, Parent parent) const;
  // Where an error on a repeated key stands: past the key and its blanks.
  std::size_t after_key(std::size_t key_end) const;
  // Where an error naming a value that was not taken stands.
  std::size_t peeked(std::size_t start) const { return origin_ == Origin::Text ? start + 1 : start; }

  // The parser stopped inside the value being read (or inside its member
  // `key`, or along the last entries of a Json value): a syntax error is then
  // reported with this path.
  void note_cut() { cut_path_ = render_path(); }
  void note_cut(std::string_view key);
  void note_cut_within(Index value);

  // The key must outlive its place on the path (field names and document
  // keys do: a segment is popped before the read that pushed it returns).
  void push(std::string_view key) { path_.push_back(Segment{key, 0, false}); }
  void push(std::size_t index) { path_.push_back(Segment{{}, index, true}); }
  void pop() { path_.pop_back(); }

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  struct Recorded {
    std::size_t offset;
    std::string message;
    JsonError::Kind kind = JsonError::Kind::Data;
  };
  std::string decorate(std::size_t offset, std::string_view message, bool placed) const;
  std::string render_path() const;

  Origin origin_;
  const Document& doc_;
  std::string_view text_;
  Style style_;
  boost::container::small_vector<Segment, 8> path_;  // records rarely nest deeper
  std::optional<Recorded> best_;
  std::string cut_path_;
};

class PathGuard {
 public:
  // With `value`: notes the path when the parser stopped inside that value.
  template <class Segment>
  PathGuard(Context& ctx, Segment segment, const Node* value = nullptr) : ctx_(ctx) {
    ctx_.push(segment);
    if (value != nullptr && is_cut(*value)) ctx_.note_cut();
  }
  ~PathGuard() { ctx_.pop(); }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  Context& ctx_;
};

}  // namespace detail

class RecordReader;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One value inside a read, with the means to report on it.
class ValueRef {
 public:
  ValueRef(detail::Context& ctx, detail::Index index, detail::Parent parent = detail::Parent::Root)
      : ctx_(&ctx), index_(index), parent_(parent) {}

  bool is_null() const { return kind() == detail::Kind::Null; }
  bool is_bool() const { return kind() == detail::Kind::Bool; }
  bool is_number() const;
  bool is_string() const { return kind() == detail::Kind::String; }
  bool is_array() const { return kind() == detail::Kind::Array; }
  bool is_object() const { return kind() == detail::Kind::Object; }
  // A query-string value: any scalar may be read from its text.
  bool is_query_text() const { return kind() == detail::Kind::Text; }
  // The parser stopped inside this value; its error is already known.
  bool is_cut() const { return kind() == detail::Kind::Absent; }

  // String or query-string text (a copy; text_view() to look without one).
  // Bytes that are not UTF-8 come back replaced; check_text() reports them.
  std::string text() const;
  std::string_view text_view() const { return ctx_->doc().text(node()); }
  // False, after recording the error, when this string's bytes are not
  // UTF-8 (reading a string fails for that; skipping one does not).
  bool check_text() const;
  bool boolean() const { return node().flag; }
  // Any JSON number as a double.
  double number() const;
  Json to_json() const { return detail::node_to_json(ctx_->doc(), index_); }
  // The first member with this key, when this is an object.
  std::optional<ValueRef> member(std::string_view key) const;
  // Array items, or object members.
  std::size_t size() const;
  // Requires index < size() of an array.
  ValueRef item(std::size_t index) const;

  template <class T>
  T read() const;

  // "invalid type: <what this is>, expected <expected>"
  void fail_type(std::string_view expected) const;
  // "invalid value: <what this is>, expected <expected>"
  void fail_value(std::string_view expected) const;
  // An error about this value found while reading it (unknown variant, a
  // string that does not parse), standing at the value's end.
  void fail_at_end(std::string_view message) const;
  // An error raised after the value was read whole (custom checks), standing
  // where the enclosing record or list continues; at the top it shows no
  // position.
  void fail(std::string_view message) const;
  // What this value is, as type errors name it: "null", "integer `5`",
  // "string \"x\"", "sequence", "map"...
  std::string unexpected() const;

  detail::Context& context() const { return *ctx_; }
  const detail::Node& node() const { return ctx_->node(index_); }
  detail::Index index() const { return index_; }
  detail::Parent parent() const { return parent_; }

 private:
  detail::Kind kind() const { return node().kind; }

  detail::Context* ctx_;
  detail::Index index_;
  detail::Parent parent_;
};

// How a type is read; specialised below for every supported value type.
template <class T, class = void>
struct ValueReader;

template <class T>
concept JsonRecord = requires(RecordReader& r) {
  { T::read_json(r) } -> std::same_as<T>;
  { T::json_name } -> std::convertible_to<std::string_view>;
};

// Enums: declare, next to the enum, a function found by argument-dependent
// lookup that lists the wire spellings in enumerator order (enumerator i is
// spelled names[i]):
//   constexpr std::array<std::string_view, 4> json_variants(TriggerKind) {
//     return {"schedule", "file_watch", "webhook", "event"};
//   }
template <class E>
concept JsonEnum = std::is_enum_v<E> && requires(E e) {
  { std::span<const std::string_view>(json_variants(e)) };
};

template <JsonEnum E>
std::string_view variant_name(E value) {
  const auto names = json_variants(value);
  return names[static_cast<std::size_t>(value)];
}

// Reads the fields of one record, from an object or from the array form.
class RecordReader {
 public:
  RecordReader(const ValueRef& value, std::string_view struct_name);
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Missing key: "missing field `key`" (for an optional T: nothing, as with
  // `optional`). Null is a type error unless T is an optional.
  template <class T>
  T required(std::string_view key) {
    auto v = locate(key, false, detail::is_optional<T>::value);
    if (!v) return T{};
    detail::PathGuard guard = enter(key, *v);
    return ValueReader<T>::read(*v);
  }

  // A Json field whose shape is checked.
  template <class T>
    requires std::same_as<T, Json>
  T required(std::string_view key, Expect expect) {
    auto v = locate(key, false);
    if (!v) return T{};
    detail::PathGuard guard = enter(key, *v);
    return read_shaped(*v, expect);
  }

  // A Json field with a default whose shape is checked when present.
  template <class T>
    requires std::same_as<T, Json>
  T field(std::string_view key, T fallback, Expect expect) {
    auto v = locate(key, true);
    if (!v) return fallback;
    detail::PathGuard guard = enter(key, *v);
    return read_shaped(*v, expect);
  }

  // Missing key: `fallback`. Null is still a type error unless T is an
  // optional.
  template <class T>
  T field(std::string_view key, T fallback) {
    static_assert(!std::is_pointer_v<T>, "name the field type: field<std::string>(key, \"text\")");
    auto v = locate(key, true);
    if (!v) return fallback;
    detail::PathGuard guard = enter(key, *v);
    return ValueReader<T>::read(*v);
  }

  // Null or missing key: nothing. In the array form the element must be there.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    auto v = locate(key, false, true);
    if (!v) return std::nullopt;
    detail::PathGuard guard = enter(key, *v);
    return ValueReader<std::optional<T>>::read(*v);
  }

  // A field read by `read(const ValueRef&) -> R`; missing key: "missing field".
  template <class R, class F>
  R custom(std::string_view key, F&& read) {
    auto v = locate(key, false);
    if (!v) return R{};
    detail::PathGuard guard = enter(key, *v);
    return std::forward<F>(read)(*v);
  }

  // A field read by `read`; missing key: `fallback`.
  template <class R, class F>
  R custom(std::string_view key, F&& read, R fallback) {
    auto v = locate(key, true);
    if (!v) return fallback;
    detail::PathGuard guard = enter(key, *v);
    return std::forward<F>(read)(*v);
  }

  // Every member of the object in order (repeated keys included); nothing in
  // the array form.
  template <class F>
  void for_each_member(F&& visit) {
    if (!value_.is_object()) return;
    detail::Context& ctx = value_.context();
    const auto kids = ctx.doc().kids(value_.index());
    for (std::size_t k = 0; k + 1 < kids.size(); k += 2) {
      const std::string_view key = ctx.doc().text(ctx.node(kids[k]));
      if (ctx.node(kids[k]).bad_utf8) ctx.fail_bad_text(ctx.node(kids[k]));
      detail::PathGuard guard(ctx, key, &ctx.node(kids[k + 1]));
      visit(key, ValueRef(ctx, kids[k + 1], detail::Parent::Map));
    }
  }

  // True when reading the array form.
  bool array_form() const { return array_form_; }
  const ValueRef& value() const { return value_; }

  // Reports what only the whole record shows (missing fields, a short or long
  // array); called once after the record's read_json.
  void finish();

 private:
  std::optional<ValueRef> locate(std::string_view key, bool has_default, bool absent_ok = false);
  detail::PathGuard enter(std::string_view key, const ValueRef& value);
  static Json read_shaped(const ValueRef& v, Expect expect);

  ValueRef value_;
  std::string_view struct_name_;
  bool array_form_ = false;
  std::size_t next_index_ = 0;  // array form: the next element; both forms: fields asked so far
  std::optional<std::size_t> short_at_;
  bool last_member_located_ = false;
  std::vector<std::string> missing_;
};

template <class T>
T ValueRef::read() const {
  return ValueReader<T>::read(*this);
}

// Reads `value` in a scratch context: the value, or nothing when any error
// arose. For choosing among shapes ("untagged" unions).
template <class T>
std::optional<T> attempt(const ValueRef& value) {
  detail::Context scratch(value.context().origin(), value.context().doc(), {}, Style::Plain);
  T out = ValueReader<T>::read(ValueRef(scratch, value.index(), value.parent()));
  if (scratch.failed()) return std::nullopt;
  return out;
}

// Reads T as if from a copy of `value` held in memory (the contents of a
// tagged union once its tag is known): T's errors show no place of their own
// and are reported as `value.fail` reports.
template <class T>
T read_detached(const ValueRef& value) {
  detail::Context detached(detail::Origin::Value, value.context().doc(), {}, Style::Plain);
  T out = ValueReader<T>::read(ValueRef(detached, value.index(), value.parent()));
  if (auto error = detached.take_error()) value.fail(error->message);
  return out;
}

// ---- value readers ----

template <>
struct ValueReader<std::string> {
  static std::string read(const ValueRef& v);
};

template <>
struct ValueReader<bool> {
  static bool read(const ValueRef& v);
};

template <>
struct ValueReader<double> {
  static double read(const ValueRef& v);
};

template <>
struct ValueReader<float> {
  static float read(const ValueRef& v);
};

template <>
struct ValueReader<Json> {
  static Json read(const ValueRef& v);
};

namespace detail {
// Integer reading through i64/u64 with the target's range and name.
struct IntegerRange {
  std::int64_t min;
  std::uint64_t max;
  std::string_view name;  // "i32", "u64"...
};
// Gives the value as int64 bits (two's complement for u64 above i64 max), or
// nothing after recording an error.
std::optional<std::uint64_t> read_integer(const ValueRef& v, const IntegerRange& range);
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}
std::optional<std::size_t> read_variant(const ValueRef& v, std::span<const std::string_view> names);
}  // namespace detail

template <class T>
struct ValueReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T read(const ValueRef& v) {
    constexpr detail::IntegerRange range{static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                         static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                                         detail::integer_name<T>()};
    if (v.is_query_text()) {
      auto parsed = parse_int_text<T>(v.text_view());
      if (!parsed) {
        v.fail_at_end(parsed.error());
        return T{};
      }
      return *parsed;
    }
    auto bits = detail::read_integer(v, range);
    return bits ? static_cast<T>(*bits) : T{};
  }
};

template <class T>
struct ValueReader<std::optional<T>> {
  static std::optional<T> read(const ValueRef& v) {
    if (v.is_null() || v.is_cut()) return std::nullopt;
    return ValueReader<T>::read(v);
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static std::vector<T> read(const ValueRef& v) {
    std::vector<T> out;
    if (v.is_cut()) return out;
    if (!v.is_array()) {
      v.fail_type("a sequence");
      return out;
    }
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const ValueRef item = v.item(i);
      detail::PathGuard guard(v.context(), i, &item.node());
      out.push_back(ValueReader<T>::read(item));
    }
    return out;
  }
};

namespace detail {
template <class M>
M read_string_map(const ValueRef& v) {
  M out;
  if (v.is_cut()) return out;
  if (!v.is_object()) {
    v.fail_type("a map");
    return out;
  }
  Context& ctx = v.context();
  const auto kids = ctx.doc().kids(v.index());
  for (std::size_t k = 0; k + 1 < kids.size(); k += 2) {
    const std::string_view key = ctx.doc().text(ctx.node(kids[k]));
    if (ctx.node(kids[k]).bad_utf8) ctx.fail_bad_text(ctx.node(kids[k]));
    PathGuard guard(ctx, key, &ctx.node(kids[k + 1]));
    out.insert_or_assign(std::string(key),
                         ValueReader<typename M::mapped_type>::read(ValueRef(ctx, kids[k + 1], Parent::Map)));
  }
  return out;
}
}  // namespace detail

template <class T>
struct ValueReader<std::map<std::string, T>> {
  static std::map<std::string, T> read(const ValueRef& v) { return detail::read_string_map<std::map<std::string, T>>(v); }
};

template <class T>
struct ValueReader<std::unordered_map<std::string, T>> {
  static std::unordered_map<std::string, T> read(const ValueRef& v) {
    return detail::read_string_map<std::unordered_map<std::string, T>>(v);
  }
};

template <JsonEnum E>
struct ValueReader<E> {
  static E read(const ValueRef& v) {
    const auto names = json_variants(E{});
    auto index = detail::read_variant(v, std::span<const std::string_view>(names));
    return index ? static_cast<E>(*index) : E{};
  }
};

template <JsonRecord T>
struct ValueReader<T> {
  static T read(const ValueRef& v) {
    if (v.is_cut()) return T{};
    if (!v.is_object() && !v.is_array()) {
      v.fail_type(std::string("struct ") + std::string(T::json_name));
      return T{};
    }
    RecordReader r(v, T::json_name);
    T out = T::read_json(r);
    r.finish();
    return out;
  }
};

// A number given as a JSON number or as decimal text: null is nothing; other
// types fail with "expected number or string", text that is not a number with
// "failed to parse string as f64: " and the reason.
std::optional<double> lenient_f64(const ValueRef& value);

// ---- entry points ----

namespace detail {
template <class T>
std::expected<T, JsonError> finish_read(Context& ctx, T&& value) {
  if (auto error = ctx.take_error()) return std::unexpected(std::move(*error));
  return std::forward<T>(value);
}
Document query_document(std::string_view query);
}  // namespace detail

// How much of the text a read turns into nodes at once. On demand (the
// default) suits records that pass over much of their text; a record that
// reads nearly all of it, nested members included, is read faster whole: on
// demand, building a container walks its text again, so what lies n
// containers deep is walked n times.
using detail::Build;
using detail::kMaxNesting;

// Reads T from JSON text; errors carry " at line L column C".
// `max_depth`: how many containers may be open at once.
template <class T>
std::expected<T, JsonError> read(std::string_view text, Style style = Style::Plain,
                                 int max_depth = detail::kMaxNesting, Build build = Build::OnDemand) {
  const detail::PooledDocument pooled(text, max_depth, build);
  const detail::Document& doc = *pooled;
  detail::Context ctx(detail::Origin::Text, doc, text, style);
  if (detail::is_cut(doc.nodes[0])) ctx.note_cut();
  T value = ValueReader<T>::read(ValueRef(ctx, 0));
  if (doc.error) ctx.fail_syntax(*doc.error);
  return detail::finish_read(ctx, std::move(value));
}

// Reads T from a parsed value; errors carry no position.
template <class T, std::same_as<Json> J>
std::expected<T, JsonError> read(const J& value, Style style = Style::Plain) {
  const detail::Document doc = detail::document_from_json(value);
  detail::Context ctx(detail::Origin::Value, doc, {}, style);
  T out = ValueReader<T>::read(ValueRef(ctx, 0));
  return detail::finish_read(ctx, std::move(out));
}

// Reads T from a URL query string (the part after "?", without it): pairs
// split on "&", key and value on the first "=", "+" as a blank, "%XX" as a
// byte, invalid UTF-8 replaced. Unknown keys are skipped; scalars are parsed
// from their text. Errors carry no position.
template <class T>
std::expected<T, JsonError> read_query(std::string_view query) {
  const detail::Document doc = detail::query_document(query);
  detail::Context ctx(detail::Origin::Query, doc, {}, Style::Plain);
  T out = ValueReader<T>::read(ValueRef(ctx, 0));
  return detail::finish_read(ctx, std::move(out));
}

// The pairs of a query string decoded as read_query does, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

}  // namespace vq_infra::json
