#pragma once
// The parsed document that the record reader walks. Unlike Json it keeps,
// for each value and key, the byte offset where it starts and ends, so a
// reader can name the place of a failure the way the wire texts do. A
// document cut short by a syntax error keeps everything read before the
// error; containers that never closed are marked incomplete.
#include "infra/json/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_infra::json::detail {

enum class Kind : std::uint8_t {
  Absent,  // the parser failed before this value was complete
  Null,
  Bool,
  U64,
  I64,
  F64,
  String,
  Array,
  Object,
  Text,  // a query-string value: scalars are read from its text
};

struct Member;

struct Node {
  Kind kind = Kind::Absent;
  bool complete = true;  // containers: false when a syntax error cut them short
  bool boolean = false;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  std::string text;  // String and Text
  std::vector<Node> items;
  std::vector<Member> members;
  // Offsets into the source text (for values built from a Json or a query
  // string: ordinal numbers in reading order). `start` is the first
  // character, `end` just past the last one.
  std::size_t start = 0;
  std::size_t end = 0;
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // just past the key's closing quote
  Node value;
  bool value_begun = true;  // false when the parser stopped before the colon
};

// The parser stopped inside this value (a scalar never finished, or a
// container never closed).
inline bool is_cut(const Node& node) { return node.kind == Kind::Absent || !node.complete; }

struct SyntaxError {
  std::size_t offset = 0;  // where the parser stood when it failed
  std::string message;     // without the position
};

struct Document {
  Node root;
  std::optional<SyntaxError> error;
};

// Parses `text` completely; on a syntax error the document holds the values
// read before it.
Document parse_document(std::string_view text);

// 1-based line and the column as the error texts count it: the number of
// bytes between the last line break before `offset` and `offset`.
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 0;
};
LineColumn line_column(std::string_view text, std::size_t offset);

// The node form of a Json value, its offsets numbered in reading order.
Node node_from_json(const Json& value);

// The Json form of a complete node; a repeated key keeps its first place and
// its last value.
Json node_to_json(const Node& node);

}  // namespace vq_infra::json::detail
