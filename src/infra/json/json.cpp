#include "infra/json/json.h"

#include "infra/json/node.h"

namespace vq_infra::json {

std::expected<Json, JsonError> parse(std::string_view text) {
  detail::Document doc = detail::parse_document(text);
  // Text that is not UTF-8 stops the reading where its string ends.
  if (doc.first_bad_utf8 && (!doc.error || *doc.first_bad_utf8 < doc.error->offset)) {
    doc.error = detail::SyntaxError{*doc.first_bad_utf8, "invalid unicode code point"};
  }
  if (doc.error) {
    const detail::LineColumn at = detail::line_column(text, doc.error->offset);
    return std::unexpected(JsonError{doc.error->message + " at line " + std::to_string(at.line) + " column " +
                                         std::to_string(at.column),
                                     JsonError::Kind::Syntax});
  }
  return detail::node_to_json(doc, 0);
}

}  // namespace vq_infra::json
