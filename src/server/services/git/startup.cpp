/*
 * Sets up the user's global git settings at server start: core.quotepath goes to false, the
 * server's ignore file is rewritten, and core.excludesFile is pointed at it. The previous excludes
 * file is looked up before core.excludesFile is overwritten, and its rules are copied into ours
 * under a marker line. On later starts the setting already names our file, so the marker line is
 * what recovers the earlier one. Each step only logs on failure, and the next step still runs.
 */
#include "server/services/git/startup.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "infra/async/blocking.h"
#include "infra/fs/home.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "server/services/git/backend.h"

namespace vq_server::services::git {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "vq_server::startup";
constexpr const char* kExcludesValue = "~/.qx-gitignore";
constexpr const char* kPatterns[] = {".coding-agent", ".velquin/", ".nfs*"};
// Names the user's earlier excludes file inside ours, so its rules are carried
// over again on every start even though core.excludesFile now points here.
constexpr std::string_view kKeptMarker = "# Rules kept from the previous core.excludesFile: ";

// A non-empty HOME wins. Otherwise the password database entry for the current user is used, and
// nullopt comes back when neither gives a folder.
std::optional<fs::path> home_folder() {
  const char* home = vq_infra::process::env_setting("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return fs::path(entry->pw_dir);
  return std::nullopt;
}

// A configured excludes file, "~" expanded with HOME as git itself does.
fs::path expand_tilde(const std::string& path) {
  return vq_infra::fs::expand_tilde(path, vq_infra::fs::HomeRule::Variable);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The excludes file whose rules the user had before ours: the configured one
// when it is another file, the one our marker line remembers, or git's
// default ($XDG_CONFIG_HOME/git/ignore) when nothing is configured.
std::optional<std::string> previous_excludes_file(const std::optional<std::string>& configured,
                                                  const fs::path& ours) {
  // A configured value that names another file is returned as configured, with "~" left in. A
  // value that names ours, as text or after "~" is expanded, is answered from the first marker
  // line in our file, or nullopt when there is none. With nothing configured, git's default file
  // is used only when it exists.
  if (configured && *configured != kExcludesValue && expand_tilde(*configured) != ours) return configured;
  if (configured) {
    if (auto text = read_text(ours)) {
      std::istringstream lines(*text);
      for (std::string line; std::getline(lines, line);)
        if (line.starts_with(kKeptMarker)) return line.substr(kKeptMarker.size());
    }
    return std::nullopt;
  }
  const char* xdg = vq_infra::process::env_setting("XDG_CONFIG_HOME");
  // Without XDG_CONFIG_HOME and without a home folder, the base is the relative path ".config".
  fs::path base = xdg != nullptr && *xdg != '\0' ? fs::path(xdg) : home_folder().value_or(fs::path()) / ".config";
  if (fs::path default_file = base / "git" / "ignore"; fs::exists(default_file)) return default_file.string();
  return std::nullopt;
}

}  // namespace

fs::path global_ignore_file_path() {
  if (auto home = home_folder()) return *home / ".qx-gitignore";
  return fs::path(".qx-gitignore");
}

std::string global_ignore_content(const std::string& previous_path, const std::string& previous_rules) {
  std::string content;
  // Example: previous path "~/old" with rules "a\nb" gives the three patterns, then the marker
  // line ending in "~/old", then "a" and "b", with a newline added after "b". With an empty path
  // the rules are dropped.
  for (const char* pattern : kPatterns) content += std::string(pattern) + "\n";
  if (!previous_path.empty()) {
    content += std::string(kKeptMarker) + previous_path + "\n" + previous_rules;
    if (!previous_rules.empty() && !previous_rules.ends_with('\n')) content += "\n";
  }
  return content;
}

boost::asio::awaitable<void> init_git_settings() {
  auto backend = create_git_backend();
  if (auto set = co_await backend->set_global_config("core.quotepath", "false"); set)
    VQ_INFO(kTarget, "Git config core.quotepath set to false");
  else
    VQ_WARN(kTarget, "Failed to set git config: {}", set.error().message());

  const fs::path path = global_ignore_file_path();
  auto configured_result = co_await backend->get_global_config("core.excludesFile");
  std::optional<std::string> configured;
  // Any failure to read the setting is treated as nothing configured.
  if (configured_result) configured = *configured_result;

  auto write_file = [&path, &configured]() -> std::optional<std::string> {
    std::string kept_path, kept_rules;
    if (auto previous = previous_excludes_file(configured, path)) {
      kept_path = *previous;
      // A previous file that cannot be read adds no rules but is still named in the marker line.
      kept_rules = read_text(expand_tilde(*previous)).value_or("");
      VQ_INFO(kTarget, "Keeping the rules of the previous global excludes file {} in {}", kept_path,
              path.string());
    }
    // The global excludes file is the server's own, in its home folder: no request names it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The file is truncated and written whole, so the carried rules replace the copy from the last
    // start and do not pile up.
    out << global_ignore_content(kept_path, kept_rules);
    out.close();
    // close() flushes, so a write error shows in the stream state here; the reason is taken from
    // errno.
    if (!out) return std::string(std::strerror(errno));
    return std::nullopt;
  };
  if (auto failure = co_await vq_infra::blocking(write_file); !failure)
    VQ_INFO(kTarget, "Created {} with {} ignore patterns", path.string(), std::size(kPatterns));
  else
    VQ_WARN(kTarget, "Failed to create/update gitignore file: {}", *failure);

  // Set even when writing the file failed.
  if (auto set = co_await backend->set_global_config("core.excludesFile", kExcludesValue); set)
    VQ_INFO(kTarget, "Git global excludesFile set to ~/.qx-gitignore");
  else
    VQ_WARN(kTarget, "Failed to set global excludesFile: {}", set.error().message());
}

}  // namespace vq_server::services::git
