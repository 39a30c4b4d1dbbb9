#pragma once
// Reading a file for the editor: MIME types by extension, and the rule that
// decides between text, Base64 and metadata only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "server/services/files/common.h"

namespace vq_server::services::files {

// By the last extension of the last component, lower-cased; never looks at bytes.
std::string mime_type_for_path(const std::filesystem::path& path);

bool is_textual_mime(std::string_view mime);

// A textual file is sent whole as text up to this size; above it the read is refused
// rather than loading an arbitrarily large file into memory.
inline constexpr std::uint64_t kMaxTextReadBytes = 10 * 1024 * 1024;
// Other files are sent as text or Base64 only up to this size.
inline constexpr std::uint64_t kMaxInlineBytes = 1024 * 1024;

struct FileContent {
  std::optional<std::string> content;
  bool is_text = false;
  std::optional<std::string> encoding;  // "base64" when content is Base64
};

// Text when the bytes are text (binary heuristic) and valid UTF-8.
bool looks_like_text(std::string_view bytes);

// Blocking. Reads the file open at `fd`; `size` is the length from the
// metadata already read.
std::expected<FileContent, FileError> read_file_content(int fd, std::uint64_t size, const std::string& mime);

}  // namespace vq_server::services::files
