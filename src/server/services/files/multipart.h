#pragma once
// multipart/form-data over a body held in memory (the upload route reads
// the whole body under its limit first).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_server::services::files {

struct MultipartPart {
  std::optional<std::string> name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string_view data;  // points into the body
  // The data as text in the part's declared charset (UTF-8 when none),
  // undecodable bytes replaced.
  std::string text() const;
};

// `data` as text in the charset that `content_type` declares (UTF-8 when it
// names none, or one that is not known), undecodable bytes replaced.
std::string text_in_declared_charset(std::optional<std::string_view> content_type, std::string_view data);

// The boundary of a "multipart/form-data; boundary=..." content type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// All parts in order, or the reader's error text.
std::expected<std::vector<MultipartPart>, std::string> parse_multipart(std::string_view body,
                                                                       std::string_view boundary);

}  // namespace vq_server::services::files
