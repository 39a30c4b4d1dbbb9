/*
 * Wraps a POSIX directory stream so a folder can be listed and its entries inspected by name
 * relative to the open folder. Every constructor either records an errno in error_ directly or
 * ends in open_fd, which turns a descriptor into the stream or records the errno; a reader without
 * a stream returns nothing from next and false from both stat calls. beneath opens a request path
 * through the project folder's Beneath root, and the parent-plus-name constructor descends one
 * level with openat, so a walk moves from reader to reader without building full paths.
 */
#include "server/services/files/dir_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "infra/fs/beneath.h"

namespace vq_server::services::files {

// The folder a caller names whole: the project folder of a listing, never a
// request's path (those go through `beneath`).
DirReader::DirReader(const std::string& path) {
  open_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

DirReader::DirReader(vq_infra::fs::UniqueFd fd) {
  if (!fd) {
    error_ = EBADF;
    return;
  }
  // release hands the descriptor to open_fd, which either gives it to the stream or closes it.
  open_fd(fd.release());
}

DirReader DirReader::beneath(const std::filesystem::path& project_dir, std::string_view request) {
  auto fail = [](const std::error_code& ec) {
    // A reader built from an empty UniqueFd starts with EBADF, which the error code then
    // overwrites.
    DirReader failed{vq_infra::fs::UniqueFd()};
    failed.error_ = ec.value();
    return failed;
  };
  auto root = vq_infra::fs::Beneath::open_root(project_dir);
  if (!root) return fail(root.error());
  auto rel = root->relative(request);
  if (!rel) return fail(rel.error());
  auto fd = root->open(*rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  return DirReader(std::move(*fd));
}

DirReader::DirReader(const DirReader& parent, std::string_view name) {
  if (!parent.dir_) {
    error_ = EBADF;
    return;
  }
  const std::string n(name);
  // O_NOFOLLOW makes a link named here fail to open, so a walk never descends through a link.
  open_fd(::openat(::dirfd(parent.dir_), n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

void DirReader::open_fd(int fd) {
  if (fd < 0) {
    error_ = errno;
    return;
  }
  dir_ = ::fdopendir(fd);
  if (!dir_) {
    error_ = errno;
    ::close(fd);
  }
}

DirReader::~DirReader() {
  if (dir_) ::closedir(dir_);
}

std::optional<DirReader::Entry> DirReader::next() {
  if (!dir_) return std::nullopt;
  for (;;) {
    // errno is cleared first because readdir returns null both at the end and on error; only a
    // nonzero errno marks an error.
    errno = 0;
    const dirent* e = ::readdir(dir_);
    if (!e) {
      if (errno != 0) error_ = errno;
      return std::nullopt;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    return Entry{name, e->d_type};
  }
}

bool DirReader::stat_entry(std::string_view name, struct stat& st) const {
  if (!dir_) return false;
  const std::string n(name);
  return ::fstatat(::dirfd(dir_), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool DirReader::stat_target(std::string_view name, struct stat& st) const {
  if (!dir_) return false;
  const std::string n(name);
  return ::fstatat(::dirfd(dir_), n.c_str(), &st, 0) == 0;
}

}  // namespace vq_server::services::files
