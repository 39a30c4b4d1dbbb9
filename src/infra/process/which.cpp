#include "infra/process/which.h"

#include "infra/process/secret_settings.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vq_infra::process {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> which(std::string_view program,
                                           std::optional<std::string_view> path_value) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    if (is_executable_file(path)) return std::filesystem::path(path);
    return std::nullopt;
  }
  if (!path_value) {
    const char* env = vq_infra::process::env_setting("PATH");
    // The same default a shell uses when PATH is unset.
    path_value = env ? std::string_view(env) : std::string_view("/usr/local/bin:/usr/bin:/bin");
  }
  std::string_view rest = *path_value;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // A shell reads an empty or relative entry against the current folder;
    // a server's current folder is not a place to pick programs from.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace vq_infra::process
