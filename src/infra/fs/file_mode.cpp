/*
 * Reads the creation mask from /proc/self/status instead of umask(2), and calls fchmod only when
 * that mask cleared bits the file was created with.
 */
#include "infra/fs/file_mode.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace vq_infra::fs {

mode_t creation_mask() {
  std::ifstream status("/proc/self/status");  // server-owned: /proc
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    } catch (const std::exception&) {
      break;
    }
  }
  return 0777;
}

int keep_mode(int fd, mode_t mode, mode_t mask) {
  // For example, mode 0644 with mask 022 gives 0644 & 022 = 0, so there is no call; 0666 & 022 =
  // 022, so the file is set.
  if ((mode & mask) == 0) return 0;
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

}  // namespace vq_infra::fs
