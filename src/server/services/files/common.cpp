#include "server/services/files/common.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstring>
#include <ctime>

#include "infra/text/utf8.h"

namespace vq_server::services::files {

namespace fs = std::filesystem;

fs::path join_request_path(const fs::path& project_dir, std::string_view request) {
  return project_dir / fs::path(std::string(request));
}

std::optional<std::string> last_name(const fs::path& path) {
  std::optional<fs::path> last;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || *last == path.root_path() || *last == path.root_directory()) return std::nullopt;
  std::string text = last->string();
  if (!vq_infra::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanoseconds != 0) {
    if (nanoseconds % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanoseconds / 1'000'000);
    } else if (nanoseconds % 1'000 == 0) {
      out += fmt::format(".{:06}", nanoseconds / 1'000);
    } else {
      out += fmt::format(".{:09}", nanoseconds);
    }
  }
  out += "+00:00";
  return out;
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string os_error_text(int errno_value) {
  char buffer[256];
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errno_value);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace vq_server::services::files

namespace vq_server::services::files {

std::optional<std::string> relative_text(const fs::path& path, const fs::path& base) {
  auto skipped = [](const fs::path& p) { return p.empty() || p == "."; };
  auto it = path.begin();
  for (const auto& part : base) {
    if (skipped(part)) continue;
    while (it != path.end() && skipped(*it)) ++it;
    if (it == path.end() || *it != part) return std::nullopt;
    ++it;
  }
  std::string out;
  for (; it != path.end(); ++it) {
    if (skipped(*it)) continue;
    if (!out.empty()) out += '/';
    out += it->string();
  }
  return out;
}

}  // namespace vq_server::services::files
