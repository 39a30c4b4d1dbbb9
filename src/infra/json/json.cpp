#include "infra/json/json.h"

#include "infra/json/node.h"

namespace vq_infra::json {

std::expected<Json, JsonError> parse(std::string_view text) {
  // Everything becomes a Json value: build it all in one pass.
  const detail::PooledDocument pooled(text, detail::kMaxNesting, detail::Build::Whole);
  const detail::Document& doc = *pooled;
  std::optional<detail::SyntaxError> error = doc.error;
  // Text that is not UTF-8 stops the reading where its string ends.
  if (doc.first_bad_utf8 && (!error || *doc.first_bad_utf8 < error->offset)) {
    error = detail::SyntaxError{*doc.first_bad_utf8, "invalid unicode code point"};
  }
  if (error) {
    const detail::LineColumn at = detail::line_column(text, error->offset);
    return std::unexpected(JsonError{error->message + " at line " + std::to_string(at.line) + " column " +
                                         std::to_string(at.column),
                                     JsonError::Kind::Syntax});
  }
  return detail::node_to_json(doc, 0);
}

}  // namespace vq_infra::json
