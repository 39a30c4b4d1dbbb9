/*
 * Implements the Beneath operations so that every path is resolved from the root descriptor. The
 * kernel gets the first try through openat2, refusing escapes with EXDEV. A second try resolves
 * the folders by hand and opens the result beneath the root again. Name-changing operations first
 * reach the containing folder through parent(), then act with the *at calls on one name in it.
 * Writes and copies go through a randomly named hidden temporary file that commit_temp renames
 * into place or unlinks.
 */
#include "infra/fs/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <vector>

#include "infra/fs/confine.h"

namespace vq_infra::fs {
namespace {

// Each retrying loop makes at most kRaceRetries + 1 calls in all: attempts 0 to 7 retry, attempt 8
// returns the error.
constexpr int kRaceRetries = 8;  // openat2 answers EAGAIN when a rename races the walk

// Wraps an errno value in the generic category, so callers can compare it with std::errc values
// such as cross_device_link.
std::error_code errno_code(int value) { return {value, std::generic_category()}; }
std::error_code not_a_file() { return std::make_error_code(std::errc::operation_not_supported); }
// Reads errno at the moment of the call, so it must run before anything else that could overwrite
// errno.
std::error_code last_errno() { return errno_code(errno); }

// `p` without the components of `base` in front, or nothing when `base` is
// not a prefix ("." and empty components ignored on both sides).
std::optional<stdfs::path> strip_prefix(const stdfs::path& p, const stdfs::path& base) {
  // A trailing separator yields an empty component when iterating, and "." adds nothing, so both
  // are ignored when the two paths are matched.
  auto skipped = [](const stdfs::path& part) { return part.empty() || part == "."; };
  auto it = p.begin();
  for (const auto& part : base) {
    if (skipped(part)) continue;
    while (it != p.end() && skipped(*it)) ++it;
    // Components are compared whole: base "/srv/ws" against "/srv/ws2/a" fails at "ws" versus
    // "ws2" rather than matching as a text prefix.
    if (it == p.end() || *it != part) return std::nullopt;
    ++it;
  }
  stdfs::path rest;
  for (; it != p.end(); ++it)
    if (!skipped(*it)) rest /= *it;
  // Example: p "/srv/ws/./a/b/" and base "/srv/ws/" give "a/b"; equal paths give an empty path,
  // which the open functions treat as the root.
  return rest;
}

// A trailing separator names the same entry as the path without it.
stdfs::path without_trailing_separator(stdfs::path rel) {
  while (!rel.empty() && !rel.has_filename() && rel.has_relative_path()) rel = rel.parent_path();
  // "a/b//" loses both separators and becomes "a/b". "/" has no relative part, so it stays as it
  // is, and an empty path stays empty.
  return rel;
}

// The temporary file a confined write fills before renaming it over `name`.
std::string temp_name(const std::string& name) {
  // The random UUID gives every write its own name, so concurrent writes to one file do not
  // collide. The temporary file is created with O_EXCL as well.
  return hidden_sibling_name(name, ".vq-tmp-" + boost::uuids::to_string(boost::uuids::random_generator()()));
}

// An empty relative path is passed as ".", so the root descriptor itself is opened.
const char* at_path(const stdfs::path& rel) { return rel.empty() ? "." : rel.c_str(); }

std::optional<struct stat> stat_at(int dir, const std::string& name) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports a link itself. On failure errno is left as fstatat set it, and
  // callers read it from there.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::error_code write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A short write is not an error: the loop goes on from the byte reached. A write interrupted
    // by a signal is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_errno();
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Removes everything inside the open folder `dir`, links never followed.
// Puts a finished temporary file in `name`'s place in `dir`, or removes it
// when writing it failed (`ec`) or the rename does.
std::error_code commit_temp(int dir, UniqueFd out, const std::string& temp, const std::string& name,
                            std::error_code ec) {
  // The descriptor is released before close, so a failed close is not closed a second time by
  // UniqueFd. Close is checked because it can report a delayed write error.
  if (!ec && ::close(out.release()) != 0) ec = last_errno();
  // Both names lie in the same folder, so the rename replaces `name` in one step: readers see
  // either the old file or the whole new one.
  if (!ec && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) ec = last_errno();
  if (ec) {
    out.reset();
    ::unlinkat(dir, temp.c_str(), 0);
  }
  return ec;
}

// Collects every name before removing any, then closes the stream, so entries are never removed
// while the directory is still being read.
std::error_code remove_contents(int dir) {
  std::vector<std::string> names;
  {
    // A fresh descriptor for "." is opened because closedir closes the descriptor that fdopendir
    // took; the caller's `dir` stays open.
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return last_errno();
    DIR* d = ::fdopendir(listing);
    if (!d) {
      const auto ec = last_errno();
      ::close(listing);
      return ec;
    }
    // readdir returns null both at the end and on an error, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int read_error = errno;
    ::closedir(d);
    if (read_error != 0) return errno_code(read_error);
  }
  for (const auto& name : names) {
    const auto st = stat_at(dir, name);
    if (!st) {
      // An entry that vanished since the listing is skipped rather than treated as an error.
      if (errno == ENOENT) continue;
      return last_errno();
    }
    if (S_ISDIR(st->st_mode)) {
      // O_NOFOLLOW with O_DIRECTORY makes a link swapped in for the folder fail the open instead
      // of being descended into. The recursion holds one descriptor per level.
      UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return last_errno();
      if (auto ec = remove_contents(child.get())) return ec;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_errno();
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return last_errno();
    }
  }
  return {};
}

}  // namespace

// Example on Linux, where NAME_MAX is 255: a temporary name has prefix "." and suffix ".vq-tmp-"
// plus a 36-character UUID, 45 bytes in all, so at most 210 bytes of `name` are kept. When prefix
// and suffix alone reach NAME_MAX, the name is dropped completely.
std::string bounded_name(std::string_view prefix, std::string_view name, std::string_view suffix) {
  const std::size_t fixed = prefix.size() + suffix.size();
  const std::size_t room = NAME_MAX > fixed ? NAME_MAX - fixed : 0;
  std::size_t keep = std::min(name.size(), room);
  // Cut before a character, never inside one.
  if (keep < name.size())
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  std::string out(prefix);
  out.append(name.substr(0, keep));
  out.append(suffix);
  return out;
}

std::string hidden_sibling_name(std::string_view name, std::string_view suffix) {
  return bounded_name(".", name, suffix);
}

FsResult<Beneath> Beneath::open_root(const stdfs::path& root) {
  if (has_nul(root.native())) return std::unexpected(errno_code(EINVAL));
  // An O_PATH descriptor is enough, since everything else opens relative to it and reads nothing
  // through it directly.
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_errno());
  std::error_code ec;
  // Both the absolute spelling and the canonical one are kept, so relative() accepts a request
  // written either way.
  stdfs::path given = stdfs::absolute(root, ec);
  if (ec) return std::unexpected(ec);
  stdfs::path real = stdfs::canonical(root, ec);
  if (ec) return std::unexpected(ec);
  return Beneath(std::move(fd), std::move(given), std::move(real));
}

FsResult<stdfs::path> Beneath::relative(std::string_view request) const {
  if (has_nul(request)) return std::unexpected(errno_code(EINVAL));
  stdfs::path p{std::string(request)};
  // A relative request is returned as it is, even with "..": the openat2 beneath the root refuses
  // any escape later on.
  if (!p.is_absolute()) return p;
  if (auto rest = strip_prefix(p, given_root_)) return *rest;
  // Example: a root opened as "/home/u/ws" that really is "/data/ws" accepts "/data/ws/src/a.c"
  // here, giving "src/a.c".
  if (auto rest = strip_prefix(p, real_root_)) return *rest;
  // Only the folders above are resolved: a link as the last name stays the
  // name acted on.
  const stdfs::path clean = without_trailing_separator(p);
  const stdfs::path name = clean.filename();
  const bool plain_name = !name.empty() && name != "." && name != "..";
  const stdfs::path real = plain_name ? resolve_real(clean.parent_path()) / name : resolve_real(clean);
  // Only a result inside the real root is accepted, rewritten relative to it; anything else is
  // EXDEV.
  if (is_within(real_root_, real)) return real.lexically_relative(real_root_);
  return std::unexpected(errno_code(EXDEV));
}

FsResult<stdfs::path> Beneath::resolved_inside(const stdfs::path& rel) const {
  const stdfs::path real = resolve_real(real_root_ / rel);
  if (!is_within(real_root_, real)) return std::unexpected(errno_code(EXDEV));
  return real.lexically_relative(real_root_);
}

FsResult<UniqueFd> Beneath::open_once(const stdfs::path& rel, int flags, mode_t mode) const {
  if (has_nul(rel.native())) return std::unexpected(errno_code(EINVAL));
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode without O_CREAT or O_TMPFILE, so the mode is passed only for
  // those flags.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // RESOLVE_BENEATH refuses absolute paths and links, and ".." steps above the root, with EXDEV.
  // RESOLVE_NO_MAGICLINKS refuses the /proc-style links that could reach any open file.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root_.get(), at_path(rel), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if ((errno == EAGAIN || errno == EINTR) && attempt < kRaceRetries) continue;
    return std::unexpected(last_errno());
  }
}

FsResult<UniqueFd> Beneath::open_any(const stdfs::path& rel, int flags, mode_t mode) const {
  auto fd = open_once(rel, flags, mode);
  // Only EXDEV earns a second try; success and every other error go back unchanged.
  if (fd || fd.error() != std::errc::cross_device_link) return fd;
  auto inside = resolved_inside(rel);
  if (!inside) return std::unexpected(inside.error());
  // When resolving by hand gives the same path, a second try would fail the same way, so the first
  // EXDEV is returned.
  if (*inside == rel) return fd;
  // The resolved path still goes through openat2 beneath the root, so the kernel checks it again
  // at open time.
  return open_once(*inside, flags, mode);
}

FsResult<UniqueFd> Beneath::open(const stdfs::path& rel, int flags, mode_t mode) const {
  // A path descriptor reads nothing: it cannot block, and O_PATH takes no
  // other flags.
  if (flags & O_PATH) return open_any(rel, flags, mode);
  struct stat st {};
  // `st` is filled only because open_checked needs somewhere to write; this caller does not use
  // it.
  return open_checked(rel, flags, mode, st);
}

FsResult<UniqueFd> Beneath::open_checked(const stdfs::path& rel, int flags, mode_t mode, struct stat& st) const {
  // Opened without blocking first: a FIFO would otherwise hold the thread
  // until a writer comes, a device could be a terminal that becomes ours.
  auto fd = open_any(rel, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (!fd) {
    // A FIFO without a reader, or a device without its device, for a write.
    if (fd.error() == std::errc::no_such_device_or_address) return std::unexpected(not_a_file());
    return fd;
  }
  // The check runs on the opened descriptor, not on the name, so a name swapped after the open
  // cannot change what is checked.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_errno());
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(not_a_file());
  if (!(flags & O_NONBLOCK)) {
    const int status = ::fcntl(fd->get(), F_GETFL);
    // O_NONBLOCK was added only to open safely, so it is cleared again unless the caller asked for
    // it.
    if (status < 0 || ::fcntl(fd->get(), F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(last_errno());
  }
  return fd;
}

FsResult<struct stat> Beneath::stat(const stdfs::path& rel) const {
  // O_PATH opens anything without reading it, so a FIFO or device can be measured. The last link
  // is followed, as long as it stays inside.
  auto fd = open_any(rel, O_PATH, 0);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_errno());
  return st;
}

FsResult<struct stat> Beneath::lstat(const stdfs::path& rel) const {
  const stdfs::path clean = without_trailing_separator(rel);
  // The root has no folder above it and no last name, so it is measured through stat.
  if (clean.empty() || clean == ".") return stat(clean);
  auto p = parent(clean);
  if (!p) return std::unexpected(p.error());
  auto st = stat_at(p->dir.get(), p->name);
  if (!st) return std::unexpected(last_errno());
  return *st;
}

FsResult<std::string> Beneath::read_file(const stdfs::path& rel, std::size_t max_bytes) const {
  struct stat st {};
  auto fd = open_checked(rel, O_RDONLY | O_NONBLOCK, 0, st);
  if (!fd) return std::unexpected(fd.error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_code(EISDIR));
  // The size is checked before reading, so an oversized file is refused without reading any of it.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::unexpected(errno_code(EFBIG));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_errno());
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(errno_code(EFBIG));
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

FsResult<Beneath::Parent> Beneath::parent_once(const stdfs::path& rel) const {
  const stdfs::path name = rel.filename();
  // "." and ".." do not name one entry inside a folder, so there is nothing to create, rename or
  // remove there. Example: "a/.." is EINVAL.
  if (name.empty() || name == "." || name == "..") return std::unexpected(errno_code(EINVAL));
  // For a single name such as "x", the parent path is empty and resolves to the root itself.
  auto dir = open_once(rel.parent_path(), O_PATH | O_DIRECTORY, 0);
  if (!dir) return std::unexpected(dir.error());
  return Parent{std::move(*dir), name.string()};
}

FsResult<Beneath::Parent> Beneath::parent(const stdfs::path& rel) const {
  const stdfs::path clean = without_trailing_separator(rel);
  if (has_nul(clean.native())) return std::unexpected(errno_code(EINVAL));
  auto p = parent_once(clean);
  if (p || p.error() != std::errc::cross_device_link) return p;
  // Only the folders above are resolved by hand: the last name is acted on
  // itself, never followed.
  auto folder = resolved_inside(clean.parent_path());
  if (!folder) return std::unexpected(folder.error());
  // When resolving by hand changes nothing, the first EXDEV is returned rather than retried.
  if (*folder == clean.parent_path()) return p;
  return parent_once(*folder / clean.filename());
}

std::error_code Beneath::make_directory(const stdfs::path& rel) const {
  auto p = parent(rel);
  if (!p) return p.error();
  // The folder is created with 0777, narrowed by the process umask.
  if (::mkdirat(p->dir.get(), p->name.c_str(), 0777) != 0) return last_errno();
  return {};
}

std::error_code Beneath::create_directories(const stdfs::path& rel) const {
  stdfs::path prefix;
  // Each prefix is checked in turn. Example: for "a/b/c" with "a" present, "b" and "c" are made.
  // stat follows links inside the root, so a link to a folder counts as a folder.
  for (const auto& part : without_trailing_separator(rel)) {
    if (part.empty() || part == ".") continue;
    prefix /= part;
    auto st = stat(prefix);
    if (st) {
      if (!S_ISDIR(st->st_mode)) return errno_code(EEXIST);
      continue;
    }
    if (st.error() != std::errc::no_such_file_or_directory) return st.error();
    // EEXIST is tolerated, because the stat below decides whether what stands there is a folder.
    if (auto ec = make_directory(prefix); ec && ec != std::errc::file_exists) return ec;
    // Another writer may have made it first: it must be a folder now.
    auto made = stat(prefix);
    if (!made) return made.error();
    if (!S_ISDIR(made->st_mode)) return errno_code(EEXIST);
  }
  return {};
}

std::error_code Beneath::replace_file(const stdfs::path& rel, std::string_view bytes) const {
  stdfs::path target = without_trailing_separator(rel);
  std::optional<Parent> p;
  std::optional<struct stat> old;
  for (int attempt = 0;; ++attempt) {
    auto found = parent(target);
    if (!found) return found.error();
    p = std::move(*found);
    old = stat_at(p->dir.get(), p->name);
    // The loop ends at a non-link, or at no entry at all, which means a new file.
    if (!old || !S_ISLNK(old->st_mode)) break;
    // A link is written through to its target, found by hand once; a link
    // that appears there again is a race this write will not follow.
    if (attempt > 0) return errno_code(ELOOP);
    auto real = resolved_inside(target);
    if (!real) return real.error();
    target = std::move(*real);
  }
  if (old && S_ISDIR(old->st_mode)) return errno_code(EISDIR);
  const int dir = p->dir.get();
  const std::string temp = temp_name(p->name);
  // An existing file keeps its permission bits, setuid and setgid included. A new file starts at
  // 0666, narrowed by the umask.
  const mode_t mode = old ? (old->st_mode & 07777) : 0666;
  // O_EXCL with O_NOFOLLOW makes the open fail if anything, a link included, already has the
  // temporary name.
  UniqueFd out(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return last_errno();
  std::error_code ec = write_all(out.get(), bytes);
  if (!ec && old && ::fchmod(out.get(), mode) != 0) ec = last_errno();  // the umask may have narrowed it
  return commit_temp(dir, std::move(out), temp, p->name, ec);
}

std::error_code Beneath::remove_file(const stdfs::path& rel) const {
  auto p = parent(rel);
  if (!p) return p.error();
  const auto st = stat_at(p->dir.get(), p->name);
  if (!st) return last_errno();
  if (S_ISDIR(st->st_mode)) return errno_code(EISDIR);
  // parent() never follows the last name, so a link here is removed, not its target.
  if (::unlinkat(p->dir.get(), p->name.c_str(), 0) != 0) return last_errno();
  return {};
}

std::error_code Beneath::remove_tree(const stdfs::path& rel) const {
  auto p = parent(rel);
  if (!p) return p.error();
  const int dir = p->dir.get();
  const auto st = stat_at(dir, p->name);
  if (!st) return last_errno();
  if (!S_ISDIR(st->st_mode)) {
    if (::unlinkat(dir, p->name.c_str(), 0) != 0) return last_errno();
    return {};
  }
  // The folder is opened with O_NOFOLLOW after the lstat-style check, so a link swapped in at the
  // name fails the open instead of being emptied.
  UniqueFd folder(::openat(dir, p->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return last_errno();
  if (auto ec = remove_contents(folder.get())) return ec;
  if (::unlinkat(dir, p->name.c_str(), AT_REMOVEDIR) != 0) return last_errno();
  return {};
}

std::error_code Beneath::rename(const stdfs::path& from, const stdfs::path& to, bool replace) const {
  return rename(from, *this, to, replace);
}

std::error_code Beneath::rename(const stdfs::path& from, const Beneath& to_root, const stdfs::path& to,
                                bool replace) const {
  auto source = parent(from);
  if (!source) return source.error();
  auto target = to_root.parent(to);
  if (!target) return target.error();
  // RENAME_NOREPLACE makes the kernel refuse an existing target in the same step as the rename.
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(source->dir.get(), source->name.c_str(), target->dir.get(), target->name.c_str(), flags) == 0)
    return {};
  // EINVAL is the answer of a file system without RENAME_NOREPLACE; only then, and only without
  // `replace`, does the fallback run.
  if (errno != EINVAL || replace) return last_errno();
  // A file system without RENAME_NOREPLACE: check, then rename.
  if (stat_at(target->dir.get(), target->name)) return errno_code(EEXIST);
  if (::renameat(source->dir.get(), source->name.c_str(), target->dir.get(), target->name.c_str()) != 0)
    return last_errno();
  return {};
}

FsResult<Beneath> Beneath::open_folder(const stdfs::path& rel) const {
  const stdfs::path clean = without_trailing_separator(rel);
  UniqueFd folder;
  if (clean.empty() || clean == ".") {
    // The root has no parent name to check, so it is opened directly.
    auto fd = open(clean, O_PATH | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    folder = std::move(*fd);
  } else {
    auto p = parent(clean);
    if (!p) return std::unexpected(p.error());
    // A link answers ELOOP, as an open with O_NOFOLLOW would; a link swapped
    // in after this look fails the open below (ENOTDIR).
    const auto st = stat_at(p->dir.get(), p->name);
    if (!st) return std::unexpected(last_errno());
    if (!S_ISDIR(st->st_mode)) return std::unexpected(errno_code(S_ISLNK(st->st_mode) ? ELOOP : ENOTDIR));
    folder.reset(::openat(p->dir.get(), p->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return std::unexpected(last_errno());
  }
  std::error_code ec;
  // The /proc/self/fd link gives where the descriptor really points, which is what the new root
  // records as its real path.
  stdfs::path real = stdfs::read_symlink("/proc/self/fd/" + std::to_string(folder.get()), ec);
  if (ec) return std::unexpected(ec);
  return Beneath(std::move(folder), (given_root_ / clean).lexically_normal(), std::move(real));
}

std::error_code Beneath::copy_file(const stdfs::path& from, const Beneath& target, const stdfs::path& to) const {
  struct stat st {};
  auto in = open_checked(from, O_RDONLY | O_NONBLOCK, 0, st);
  if (!in) return in.error();
  if (S_ISDIR(st.st_mode)) return errno_code(EISDIR);
  if (!S_ISREG(st.st_mode)) return not_a_file();
  auto p = target.parent(to);
  if (!p) return p.error();
  const int dir = p->dir.get();
  if (const auto old = stat_at(dir, p->name); old && S_ISDIR(old->st_mode)) return errno_code(EISDIR);
  // The setuid and setgid bits are not carried over to the copy.
  const mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  const std::string temp = temp_name(p->name);
  // The temporary file starts at 0600, and its final bits are set only after all the content is
  // written.
  UniqueFd out(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return last_errno();
  std::error_code ec;
  bool in_kernel = true;  // through a buffer where the file systems do not allow it
  char buffer[65536];
  for (;;) {
    ssize_t n = 0;
    if (in_kernel) {
      // With null offsets, copy_file_range uses and advances both file positions, up to 1 GiB per
      // call. A fallback to read and write therefore goes on from the byte already reached.
      n = ::copy_file_range(in->get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
      // These errors mean the kernel cannot copy between these files; the copy switches to the
      // buffer for the rest.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        in_kernel = false;
        continue;
      }
    } else {
      n = ::read(in->get(), buffer, sizeof buffer);
      if (n > 0 && (ec = write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))))) break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ec = last_errno();
    // A read of zero bytes or a copy of zero bytes marks the end of the source.
    if (n <= 0) break;
  }
  if (!ec && ::fchmod(out.get(), mode) != 0) ec = last_errno();
  return commit_temp(dir, std::move(out), temp, p->name, ec);
}

FsResult<std::string> read_file_in_folder(const stdfs::path& file, std::size_t max_bytes) {
  // A bare name such as "notes.txt" is read beneath "."; "/etc/x/y.conf" is read as "y.conf"
  // beneath "/etc/x".
  auto folder = Beneath::open_root(file.has_parent_path() ? file.parent_path() : stdfs::path("."));
  if (!folder) return std::unexpected(folder.error());
  return folder->read_file(file.filename(), max_bytes);
}

FsResult<stdfs::path> make_folder_beneath(const stdfs::path& root, const stdfs::path& rel) {
  auto beneath = Beneath::open_root(root);
  if (!beneath) return std::unexpected(beneath.error());
  if (auto ec = beneath->create_directories(rel)) return std::unexpected(ec);
  // The open beneath the root checks where the created path really leads, so a folder reached
  // through a link that leads outside is refused here.
  auto folder = beneath->open(rel, O_PATH | O_DIRECTORY);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  stdfs::path real = stdfs::read_symlink("/proc/self/fd/" + std::to_string(folder->get()), ec);
  if (ec) return std::unexpected(ec);
  return real;
}

}  // namespace vq_infra::fs
