/*
 * Finds the home folder, either from the user database through getpwuid_r or from the HOME or
 * USERPROFILE setting with the database as fallback, and uses it to expand a leading tilde.
 */
#include "infra/fs/home.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "infra/process/secret_settings.h"
#include "infra/text/utf8.h"

namespace vq_infra::fs {
namespace {

std::optional<std::string> from_user_database() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it gives no size, so a 16384-byte buffer is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> home_folder(HomeRule rule) {
  if (rule == HomeRule::System) return from_user_database();
  for (const char* name : {"HOME", "USERPROFILE"}) {
    // An empty value, or one that is not valid UTF-8, counts as unset.
    if (const char* value = process::env_setting(name); value && *value && text::is_valid_utf8(value)) return std::string(value);
  }
  return from_user_database();
}

std::string expand_tilde(std::string_view path, HomeRule rule) {
  const bool leading = path == "~" || path.starts_with("~/") || path.starts_with("~\\");
  if (!leading) return std::string(path);
  const auto home = home_folder(rule);
  if (!home) return std::string(path);
  // substr(1) keeps the separator: "~/notes" with home "/home/u" gives "/home/u/notes", and a bare
  // "~" gives the home folder itself.
  return *home + std::string(path.substr(1));
}

}  // namespace vq_infra::fs
