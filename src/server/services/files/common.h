#pragma once
// Small pieces every file operation shares: joining request paths, naming the
// last component, RFC 3339 times and the Unicode lower-casing of names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vq_server::services::files {

// The project folder joined with a request path by the platform's rules: an
// absolute request path takes the place of the project folder.
std::filesystem::path join_request_path(const std::filesystem::path& project_dir, std::string_view request);

// The last name component ("." and trailing separators ignored), or nothing
// for a root, an empty path, a final ".." or a name that is not UTF-8.
std::optional<std::string> last_name(const std::filesystem::path& path);
inline std::string last_name_or(const std::filesystem::path& path, std::string_view fallback) {
  auto name = last_name(path);
  return name ? *name : std::string(fallback);
}

// RFC 3339 in UTC with "+00:00": no fraction when it is zero, else 3, 6 or 9
// digits, the fewest that hold it exactly.
std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds);
void append_rfc3339_utc(std::string& out, std::int64_t seconds, std::uint32_t nanoseconds);

// Appends `text` with every backslash turned into "/", the separator answered paths use.
void append_slashed(std::string& out, std::string_view text);

// The whole text lower-cased by the Unicode lower-case mapping.
std::string unicode_lower(std::string_view text);

// The operating system's text for an error code, as error answers show it:
// "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);

}  // namespace vq_server::services::files

namespace vq_server::services::files {

// A failure that becomes the whole answer: a status and a plain-text message.
struct FileError {
  unsigned status = 500;
  std::string message;
};

// The components of `path` after those of `base` ("." and empty components
// ignored), joined with "/"; nothing when `base` is not a prefix.
std::optional<std::string> relative_text(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace vq_server::services::files
