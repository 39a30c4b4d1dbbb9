/*
 * Describes the host for prompts. running_os combines uname's system name and kernel release with
 * PRETTY_NAME from an os-release file. current_time_zone tries TZ, then a timezone file, then the
 * localtime link, and accepts only names that pass a character check. Each source may fail on its
 * own, and every step falls through to the next, ending at "Linux" or "UTC".
 */
#include "infra/platform/system_info.h"

#include "infra/process/secret_settings.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vq_infra::platform {
namespace {

std::string trim(std::string text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  return text.substr(start);
}

// The IANA name inside a zoneinfo path (".../zoneinfo/Europe/Berlin").
std::optional<std::string> zone_from_path(std::string_view path) {
  auto at = path.find("zoneinfo/");
  if (at == std::string_view::npos) return std::nullopt;
  // 9 is the length of "zoneinfo/". A "posix/" or "right/" subtree prefix is then dropped, so
  // "/usr/share/zoneinfo/posix/Asia/Tokyo" gives "Asia/Tokyo".
  std::string zone(path.substr(at + 9));
  if (zone.starts_with("posix/")) zone.erase(0, 6);
  if (zone.starts_with("right/")) zone.erase(0, 6);
  if (zone.empty()) return std::nullopt;
  return zone;
}

// Accepts only the characters that appear in zone names and rejects absolute paths and "..", so a
// rule string such as "EST5EDT,M3.2.0" is refused because of its comma and dots.
bool looks_like_zone_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
              c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

OsInfo running_os(const std::string& os_release) {
  OsInfo info{"Linux", "Linux"};
  std::string kernel;
  struct utsname uts {};
  if (::uname(&uts) == 0) {
    info.name = uts.sysname;
    kernel = uts.release;
  }
  std::string pretty;
  std::ifstream in(os_release);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME="; a matching pair of quotes is stripped, and if the key
    // appears twice the last one wins.
    pretty = trim(line.substr(12));
    if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'') && pretty.back() == pretty.front())
      pretty = pretty.substr(1, pretty.size() - 2);
  }
  // With both values known the result reads "Debian GNU/Linux 12 (bookworm), kernel 6.1.0";
  // without PRETTY_NAME it reads "Linux 6.1.0"; with neither, it is just the name.
  if (!pretty.empty()) info.version = kernel.empty() ? pretty : pretty + ", kernel " + kernel;
  else if (!kernel.empty()) info.version = info.name + " " + kernel;
  else info.version = info.name;
  return info;
}

std::string current_time_zone(std::optional<std::string_view> tz_env, const std::string& timezone_file,
                              const std::string& localtime_link) {
  if (tz_env && !tz_env->empty()) {
    std::string_view tz = *tz_env;
    // A leading ":" (as in TZ=":Europe/Berlin") is dropped before the checks.
    if (tz.front() == ':') tz.remove_prefix(1);
    if (auto zone = zone_from_path(tz)) return *zone;
    // A TZ that is neither a zoneinfo path nor a plain zone name is ignored, and the files are
    // tried next.
    if (looks_like_zone_name(tz)) return std::string(tz);
  }
  std::ifstream file(timezone_file);
  std::string line;
  if (file && std::getline(file, line)) {
    line = trim(line);
    if (looks_like_zone_name(line)) return line;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink(localtime_link, ec);
  if (!ec) {
    if (auto zone = zone_from_path(target.string())) return *zone;
  }
  return "UTC";
}

std::string current_time_zone() {
  const char* tz = vq_infra::process::env_setting("TZ");
  return current_time_zone(tz ? std::optional<std::string_view>(tz) : std::nullopt);
}

}  // namespace vq_infra::platform
