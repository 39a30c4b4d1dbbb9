#pragma once
// The parsed document that the record reader walks. Unlike Json it keeps,
// for each value and key, the byte offset where it starts and ends, so a
// reader can name the place of a failure the way the wire texts do. A
// document cut short by a syntax error keeps everything read before the
// error; containers that never closed are marked incomplete.
//
// Nodes live in one flat array (24 bytes each) so that a body of a million
// small values stays cheap to hold and to drop. A document parsed on demand
// builds only its top value at first: each container inside it is checked
// (so every syntax error is found as before) and kept as a span of the text
// until a reader asks for its children, so values nobody reads cost nothing
// but the check.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json/json.h"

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
  Key,   // an object key; the member's value follows it
};

using Index = std::uint32_t;

struct Node {
  struct Span {
    Index first;  // into Document::children (containers) or Document::strings
    Index count;
  };
  Kind kind = Kind::Absent;
  bool complete = true;  // containers: false when a syntax error cut them short
  bool flag = false;     // Bool: its value; Key: the member's value was begun (colon read)
  // String, Key: the characters are not valid UTF-8. Only text that is read
  // fails for it; a skipped value may hold such bytes.
  bool bad_utf8 = false;
  // String, Key: `span` names the characters inside the source text (they
  // held no escape, so they are their own decoded form) rather than inside
  // Document::strings.
  bool in_source = false;
  // Array, Object: the children are not built yet; `start` and `end` span
  // the container's checked text (see Document::kids).
  bool lazy = false;
  // Offsets into the source text (for documents built from a Json or a query
  // string: ordinal numbers in reading order). `start` is the first
  // character, `end` just past the last one (for a key: past its closing
  // quote).
  Index start = 0;
  Index end = 0;
  union {
    std::uint64_t u64 = 0;
    std::int64_t i64;
    double f64;
    Span span;  // String, Text, Key: the characters; Array, Object: the children
  };
};

struct SyntaxError {
  std::size_t offset = 0;  // where the parser stood when it failed
  std::string message;     // without the position
};

// A container's children, looked up in the document on each access: reading
// one child may build others and move the arrays a plain span would point
// into.
class Kids {
 public:
  Kids() = default;
  Kids(const std::vector<Index>& all, Index first, Index count) : all_(&all), first_(first), count_(count) {}

  Index operator[](std::size_t k) const { return (*all_)[first_ + k]; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Index back() const { return (*this)[count_ - 1]; }

  class iterator {
   public:
    iterator(const Kids& kids, std::size_t k) : kids_(&kids), k_(k) {}
    Index operator*() const { return (*kids_)[k_]; }
    iterator& operator++() {
      ++k_;
      return *this;
    }
    bool operator==(const iterator& other) const { return k_ == other.k_; }

   private:
    const Kids* kids_;
    std::size_t k_;
  };
  iterator begin() const { return {*this, 0}; }
  iterator end() const { return {*this, count_}; }

 private:
  const std::vector<Index>* all_ = nullptr;
  Index first_ = 0;
  Index count_ = 0;
};

// How much of a parsed text becomes nodes at once.
enum class Build {
  Whole,     // every value
  OnDemand,  // the top value; inner containers when their children are asked for
};

struct Document {
  // What building a lazy container adds to is mutable: it leaves the
  // document's meaning as it was.
  mutable std::vector<Node> nodes{Node{}};  // nodes[0] is the root
  // Each container's children, contiguous; an object's are key, value, key,
  // value...
  mutable std::vector<Index> children;
  // The characters of strings and keys that held escapes. On demand it has
  // room for the whole text from the start, so views into it stay valid
  // while more of the document is built.
  mutable std::string strings;
  std::string_view source;  // the parsed text, when there is one
  std::optional<SyntaxError> error;
  // Where the first string or key that is not valid UTF-8 ends (skipped text
  // included).
  mutable std::optional<std::size_t> first_bad_utf8;

  std::string_view text(const Node& n) const {
    const std::string_view from = n.in_source ? source : std::string_view(strings);
    return {from.data() + n.span.first, n.span.count};
  }
  // The children of a container (built first when it is lazy); none for
  // other values. Node references taken before may not survive the call.
  Kids kids(Index container) const {
    if (nodes[container].lazy) build_children(container);
    const Node& n = nodes[container];
    if (n.kind != Kind::Array && n.kind != Kind::Object) return {};
    return Kids(children, n.span.first, n.span.count);
  }

 private:
  void build_children(Index container) const;
};

// The parser stopped inside this value (a scalar never finished, or a
// container never closed).
inline bool is_cut(const Node& node) { return node.kind == Kind::Absent || !node.complete; }

// The first string or key in `node` (itself included) that is not valid
// UTF-8, in reading order.
std::optional<Index> first_bad_text(const Document& doc, Index node);

// A parsed document. On a syntax error it holds the values read before it.
// Texts must be shorter than 4 GiB. Its strings may point into the text,
// which must outlive it.
//
// The buffers are borrowed from a per-thread pool. Stream
// chunks and request bodies are parsed in great numbers; reusing the last
// documents' buffers spares the allocations of each parse. Nested reads
// (a reader that parses text found inside a value) each borrow their own.
// Containers nested deeper than this are refused ("recursion limit exceeded").
inline constexpr int kMaxNesting = 128;

class PooledDocument {
 public:
  explicit PooledDocument(std::string_view text, int max_depth = kMaxNesting, Build build = Build::OnDemand);
  ~PooledDocument();
  PooledDocument(const PooledDocument&) = delete;
  PooledDocument& operator=(const PooledDocument&) = delete;

  const Document& operator*() const { return *doc_; }
  const Document* operator->() const { return doc_; }

  struct Buffers;  // the document and the parser's scratch space

 private:
  Buffers* buffers_;
  Document* doc_;
};

// 1-based line and the column as the error texts count it: the number of
// bytes between the last line break before `offset` and `offset`.
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 0;
};
LineColumn line_column(std::string_view text, std::size_t offset);

// The document form of a Json value, its offsets numbered in reading order.
Document document_from_json(const Json& value);

// The Json form of a complete node; a repeated key keeps its first place and
// its last value.
Json node_to_json(const Document& doc, Index node);

}  // namespace vq_infra::json::detail
