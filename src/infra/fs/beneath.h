#pragma once
// Working on files below a root folder through the root's open descriptor.
// Every path is resolved by the kernel from that descriptor (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), and every create, rename and
// delete acts on one name inside a folder reached that way (mkdirat,
// renameat, unlinkat). A link swapped in between a check and its use
// therefore fails the operation instead of leading outside the root. Links
// that stay inside keep working, absolute ones and ones through ".." too.
//
// Errors are errno values: EXDEV for a path that leads outside the root,
// EINVAL for a NUL byte or a path without a last name where one is needed,
// EOPNOTSUPP (is_not_a_file) for a FIFO, a device or a socket where a file
// is opened: found without waiting on it.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "infra/fs/unique_fd.h"

namespace vq_infra::fs {

namespace stdfs = std::filesystem;

template <class T>
using FsResult = std::expected<T, std::error_code>;

// Whether an operation refused a FIFO, a device or a socket where it needed a
// regular file or a folder.
inline bool is_not_a_file(const std::error_code& ec) { return ec == std::errc::operation_not_supported; }

// Whether `text` holds a NUL byte: the system would act on the name cut there.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

class Beneath {
 public:
  // Opens `root` (links in the root's own path are followed: it is trusted).
  static FsResult<Beneath> open_root(const stdfs::path& root);

  int fd() const { return root_.get(); }
  // The root as it really is (links resolved).
  const stdfs::path& real_root() const { return real_root_; }

  // A request path (relative to the root, or absolute and inside it) as a
  // path relative to the root. Nothing is resolved for a relative request;
  // an absolute one must start with the root as opened or as it really is,
  // or have folders above its last name that really lie inside.
  FsResult<stdfs::path> relative(std::string_view request) const;

  // openat2 beneath the root; `rel` empty or "." is the root itself. Unless
  // `flags` hold O_PATH, only a regular file or a folder is opened: anything
  // else (a FIFO, a device) is refused without blocking, is_not_a_file.
  FsResult<UniqueFd> open(const stdfs::path& rel, int flags, mode_t mode = 0) const;
  // The metadata of what `rel` leads to (links followed inside the root).
  FsResult<struct stat> stat(const stdfs::path& rel) const;
  // The metadata of the last component itself (a link is not followed).
  FsResult<struct stat> lstat(const stdfs::path& rel) const;
  // The whole content of the file `rel` leads to; EFBIG when it holds more
  // than `max_bytes`.
  FsResult<std::string> read_file(const stdfs::path& rel, std::size_t max_bytes = SIZE_MAX) const;

  // Creates the folder `rel` and every missing folder above it.
  std::error_code create_directories(const stdfs::path& rel) const;
  // Creates the folder `rel`; EEXIST when something stands there, ENOENT
  // when its parent is missing.
  std::error_code make_directory(const stdfs::path& rel) const;
  // Replaces the file `rel` with `bytes` through a temporary file in the same
  // folder and a rename, so a failed write never leaves the old content
  // truncated and never leaves the temporary file behind. A link standing at
  // `rel` is written through to its target when that lies inside the root;
  // an existing file keeps its permissions.
  std::error_code replace_file(const stdfs::path& rel, std::string_view bytes) const;
  // Removes the name `rel` itself: a link, never its target; EISDIR for a folder.
  std::error_code remove_file(const stdfs::path& rel) const;
  // Removes the folder `rel` with everything below it, links never followed;
  // a link standing at `rel` is removed itself.
  std::error_code remove_tree(const stdfs::path& rel) const;
  // Moves `from` to `to`; with `replace` false an existing `to` is EEXIST.
  std::error_code rename(const stdfs::path& from, const stdfs::path& to, bool replace) const;
  // The same, from this root to `to` beneath `target`; only the folders above
  // each last name are resolved, so a link is moved itself (EXDEV when the
  // two lie on different file systems).
  std::error_code rename(const stdfs::path& from, const Beneath& target, const stdfs::path& to, bool replace) const;

  // The folder `rel` as a root of its own. A link standing at `rel` is not
  // followed (ELOOP), so a folder planted as a link never becomes a root.
  FsResult<Beneath> open_folder(const stdfs::path& rel) const;
  // Copies the content and permission bits of the file `from` (links inside
  // this root followed) to `to` beneath `target` (which may be this root).
  // Whatever stands at `to` is replaced through a temporary file and a
  // rename, never written through: a link there is replaced itself.
  // EISDIR for a folder at `to`, is_not_a_file when `from` is not a regular file.
  std::error_code copy_file(const stdfs::path& from, const Beneath& target, const stdfs::path& to) const;

  // The folder holding the last component of `rel`, and that component.
  struct Parent {
    UniqueFd dir;
    std::string name;
  };
  FsResult<Parent> parent(const stdfs::path& rel) const;

 private:
  Beneath(UniqueFd root, stdfs::path given_root, stdfs::path real_root)
      : root_(std::move(root)), given_root_(std::move(given_root)), real_root_(std::move(real_root)) {}
  // `rel` with its links resolved by hand, when that stays inside: the
  // second try after the kernel refused a link it cannot follow beneath the
  // root (an absolute link, or one that climbs out and back in).
  FsResult<stdfs::path> resolved_inside(const stdfs::path& rel) const;
  FsResult<UniqueFd> open_once(const stdfs::path& rel, int flags, mode_t mode) const;
  // open() without the check of what was opened.
  FsResult<UniqueFd> open_any(const stdfs::path& rel, int flags, mode_t mode) const;
  // open() that also gives what it found; O_NONBLOCK in `flags` keeps the
  // descriptor non-blocking (no difference for a regular file).
  FsResult<UniqueFd> open_checked(const stdfs::path& rel, int flags, mode_t mode, struct stat& st) const;
  FsResult<Parent> parent_once(const stdfs::path& rel) const;

  UniqueFd root_;
  stdfs::path given_root_;  // absolute, as opened
  stdfs::path real_root_;
};

// prefix + name + suffix, the name cut short (between characters) so that
// the whole stays within NAME_MAX bytes however long `name` is: for the
// names the server makes from a name it was given.
std::string bounded_name(std::string_view prefix, std::string_view name, std::string_view suffix);

// A hidden name beside `name` for something being made in its place: "." +
// name + suffix, within NAME_MAX bytes.
std::string hidden_sibling_name(std::string_view name, std::string_view suffix);

// The whole content of the file `file`, read beneath its own folder (that
// folder's path is trusted): a link at its name that leads out of the folder
// is EXDEV, a FIFO or a device is_not_a_file, as Beneath::read_file answers.
FsResult<std::string> read_file_in_folder(const stdfs::path& file, std::size_t max_bytes = SIZE_MAX);

// Creates the folder `rel` beneath `root` (with every missing folder above
// it) and answers where it really is, links resolved, for a library that
// only takes paths (SQLite). A folder that leads outside `root` is EXDEV.
FsResult<stdfs::path> make_folder_beneath(const stdfs::path& root, const stdfs::path& rel);

}  // namespace vq_infra::fs
