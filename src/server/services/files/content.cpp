/*
 * Decides how a file's bytes reach the editor. The MIME type comes only from the extension,
 * lower-cased and looked up in a table built on first use. read_file_content then gives the whole
 * file as text, the whole file as Base64, or a result with no content. Only a textual type above
 * the 10 MiB limit becomes an error.
 */
#include "server/services/files/content.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "infra/text/utf8.h"
#include "infra/text/base64.h"

namespace vq_server::services::files {

namespace fs = std::filesystem;

namespace {

const std::unordered_map<std::string, std::string>& mime_table() {
  // As a function-local static, the table is filled once, even with concurrent first callers.
  // emplace keeps the first MIME given for an extension.
  static const auto table = [] {
    std::unordered_map<std::string, std::string> t;
    auto add = [&](std::string_view mime, std::initializer_list<const char*> extensions) {
      for (const char* e : extensions) t.emplace(e, std::string(mime));
    };
    add("text/plain", {"txt", "ini", "log", "conf", "config", "env", "properties"});
    add("text/markdown", {"md"});
    add("application/json", {"json"});
    add("application/x-yaml", {"yaml", "yml"});
    add("application/xml", {"xml"});
    add("text/csv", {"csv"});
    add("application/toml", {"toml"});
    add("text/x-rust", {"rs"});
    add("text/x-python", {"py"});
    add("text/javascript", {"js"});
    add("text/typescript", {"ts"});
    add("text/jsx", {"jsx"});
    add("text/tsx", {"tsx"});
    add("text/x-c", {"c"});
    add("text/x-c++", {"cpp", "cc", "cxx"});
    add("text/x-c-header", {"h", "hpp"});
    add("text/x-java", {"java"});
    add("text/x-go", {"go"});
    add("text/x-ruby", {"rb"});
    add("text/x-php", {"php"});
    add("text/x-shellscript", {"sh", "bash"});
    add("text/x-sql", {"sql"});
    add("text/x-r", {"r"});
    add("text/x-swift", {"swift"});
    add("text/x-kotlin", {"kt"});
    add("text/x-scala", {"scala"});
    add("text/html", {"html", "htm"});
    add("text/css", {"css"});
    add("text/x-scss", {"scss", "sass"});
    add("text/x-less", {"less"});
    add("image/jpeg", {"jpg", "jpeg"});
    add("image/png", {"png"});
    add("image/gif", {"gif"});
    add("image/svg+xml", {"svg"});
    add("image/webp", {"webp"});
    add("image/x-icon", {"ico"});
    add("image/bmp", {"bmp"});
    add("application/pdf", {"pdf"});
    add("application/msword", {"doc"});
    add("application/vnd.openxmlformats-officedocument.wordprocessingml.document", {"docx"});
    add("application/vnd.ms-excel", {"xls"});
    add("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {"xlsx"});
    add("application/vnd.ms-powerpoint", {"ppt"});
    add("application/vnd.openxmlformats-officedocument.presentationml.presentation", {"pptx"});
    add("application/zip", {"zip"});
    add("application/x-tar", {"tar"});
    add("application/gzip", {"gz"});
    add("application/x-bzip2", {"bz2"});
    add("application/x-7z-compressed", {"7z"});
    add("application/x-rar-compressed", {"rar"});
    add("audio/mpeg", {"mp3"});
    add("audio/wav", {"wav"});
    add("audio/ogg", {"ogg"});
    add("video/mp4", {"mp4"});
    add("video/x-msvideo", {"avi"});
    add("video/quicktime", {"mov"});
    add("video/x-ms-wmv", {"wmv"});
    add("video/webm", {"webm"});
    add("application/x-msdownload", {"exe", "dll"});
    add("application/x-sharedlib", {"so", "dylib"});
    return t;
  }();
  return table;
}

// The extension as the platform's path library sees it: after the last dot
// of the last component, none for a name that starts with its only dot.
std::optional<std::string> extension_of(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string text = name.string();
  // The last dot counts: "a.tar.gz" gives "gz", ".bashrc" gives none, and "file." gives an empty
  // extension that matches no table key.
  const auto dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return text.substr(dot + 1);
}

// The file open at `fd` from its start to its end.
std::optional<std::string> read_all(int fd, std::uint64_t size) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  // Reading from offset 0 ignores the descriptor's position and goes to end of file. The result
  // can therefore be longer or shorter than `size`, which only sizes the reservation.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

std::string mime_type_for_path(const fs::path& path) {
  const auto extension = extension_of(path);
  // Lower-casing lets "PHOTO.JPG" find "jpg"; an extension that is not UTF-8 goes straight to the
  // default.
  if (!extension || !vq_infra::text::is_valid_utf8(*extension)) return "application/octet-stream";
  const auto& table = mime_table();
  const auto it = table.find(unicode_lower(*extension));
  return it == table.end() ? "application/octet-stream" : it->second;
}

bool is_textual_mime(std::string_view mime) {
  // These are prefix matches, so every "text/" type counts, HTML and CSS included.
  for (std::string_view prefix : {"text/", "application/json", "application/xml", "application/x-yaml",
                                  "application/toml"})
    if (mime.starts_with(prefix)) return true;
  return false;
}

bool looks_like_text(std::string_view bytes) {
  if (bytes.empty()) return true;
  std::size_t control = 0;
  for (unsigned char c : bytes) {
    if (c == 0) return false;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ++control;
  }
  // About one control byte per hundred is allowed, and at least one: 50 bytes allow 1, 1000 bytes
  // allow 10. Tab, newline and carriage return are not counted, and any NUL rejects the text.
  const std::size_t allowed = std::max<std::size_t>(bytes.size(), 100) / 100;
  return control <= allowed;
}

std::expected<FileContent, FileError> read_file_content(int fd, std::uint64_t size,
                                                        const std::string& mime) {
  FileContent out;
  std::optional<std::string> bytes;
  if (is_textual_mime(mime)) {
    // The limit is checked against the metadata size before anything is read.
    if (size > kMaxTextReadBytes)
      return std::unexpected(FileError{
          400, fmt::format("File too large to read ({} bytes, max {} MiB)", size, kMaxTextReadBytes >> 20)});
    bytes = read_all(fd, size);
    if (bytes && vq_infra::text::is_valid_utf8(*bytes)) {
      out.content = std::move(*bytes);
      out.is_text = true;
      return out;
    }
  }
  // Other types reach this line, and so do textual files that were not UTF-8 or could not be read.
  // Above 1 MiB they get a result with no content rather than an error.
  if (size > kMaxInlineBytes) return out;
  // Bytes already read for a textual type are reused, so a second read happens only after a failed
  // first one.
  if (!bytes) bytes = read_all(fd, size);
  if (!bytes) return out;
  if (looks_like_text(*bytes) && vq_infra::text::is_valid_utf8(*bytes)) {
    out.content = std::move(*bytes);
    out.is_text = true;
    return out;
  }
  // A 200 KiB PNG ends here as Base64 with `encoding` set. Read failures return the empty result
  // above instead.
  out.content = vq_infra::text::base64_encode(*bytes);
  out.encoding = "base64";
  return out;
}

}  // namespace vq_server::services::files
