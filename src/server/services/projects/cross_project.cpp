#include "server/services/projects/cross_project.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "infra/fs/beneath.h"
#include "infra/fs/confine.h"
#include "infra/fs/file_mode.h"
#include "infra/fs/unique_fd.h"
#include "infra/log/log.h"
#include "server/services/files/dir_reader.h"
#include "server/services/projects/project_folder.h"

namespace vq_server::services::projects {

namespace fs = std::filesystem;
namespace files = vq_server::services::files;
using vq_infra::json::Json;

namespace {

constexpr const char* kTarget = "vq_server::api::cross_project";
using Fail = std::unexpected<CrossProjectFailure>;
template <class T>
using Result = std::expected<T, CrossProjectFailure>;

constexpr std::array<std::string_view, 27> kSkipNames = {
    ".git", "node_modules", ".venv", "venv", "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache", ".tox",
    ".eggs", ".next", "dist", "build", ".nuxt", ".output", ".svelte-kit", ".astro", "target", "bin", "obj",
    ".gradle", ".idea", ".vscode", ".cache", ".temp", ".tmp", "coverage"};

Fail fail(unsigned status, std::string message) { return Fail(CrossProjectFailure{status, std::move(message)}); }

struct Measure {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

std::string os_text(int error) { return std::generic_category().message(error); }

// What an entry is, links not followed; the listing's own type spares a stat
// call wherever the file system fills it in.
std::optional<unsigned char> entry_type(const files::DirReader& dir, const files::DirReader::Entry& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat st;
  if (!dir.stat_entry(entry.name, st)) return std::nullopt;
  return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
}

// Walks the open folder `dir` depth first through descriptors, never following
// a link and entering no skipped folder; `visit(dir, entry, type)` sees every
// entry not skipped and answers an error text to stop, or nothing.
template <class Visit>
std::optional<std::string> walk(files::DirReader& dir, Visit& visit) {
  while (auto entry = dir.next()) {
    if (is_skipped_name(entry->name)) continue;
    const auto type = entry_type(dir, *entry);
    if (!type) return os_text(errno);
    if (auto stop = visit(dir, *entry, *type)) return stop;
    if (*type != DT_DIR) continue;
    files::DirReader child(dir, entry->name);
    if (!child.is_open()) return os_text(child.error());
    if (auto stop = walk(child, visit)) return stop;
  }
  if (dir.error() != 0) return os_text(dir.error());
  return std::nullopt;
}

// Every path below is relative to the projects base and acted on beneath it.
using vq_infra::fs::Beneath;

Fail os_fail(unsigned status, std::string_view what, std::error_code ec) {
  return fail(status, fmt::format("{}: {}", what, ec.message()));
}

// The source as it is read: a copy follows a link at its name (inside the
// base), a move acts on the name itself.
vq_infra::fs::FsResult<struct stat> source_stat(const Beneath& base, const fs::path& rel, bool follow) {
  return follow ? base.stat(rel) : base.lstat(rel);
}

Result<Measure> calculate_size(const Beneath& base, const fs::path& source, bool follow, const std::string& shown) {
  auto st = source_stat(base, source, follow);
  if (!st) return fail(404, fmt::format("Path not found: {}", quoted_path(shown)));
  if (!S_ISDIR(st->st_mode)) return Measure{static_cast<std::uint64_t>(st->st_size), 1};
  auto fd = base.open(source, O_RDONLY | O_DIRECTORY);
  if (!fd) return os_fail(500, "Failed to walk directory", fd.error());
  files::DirReader dir(std::move(*fd));
  if (!dir.is_open()) return fail(500, fmt::format("Failed to walk directory: {}", os_text(dir.error())));
  Measure total;
  std::optional<std::string> metadata_error;
  auto visit = [&](const files::DirReader& at, const files::DirReader::Entry& entry,
                   unsigned char type) -> std::optional<std::string> {
    if (type != DT_REG) return std::nullopt;
    struct stat entry_st;
    if (!at.stat_entry(entry.name, entry_st)) return metadata_error = os_text(errno);
    total.bytes += static_cast<std::uint64_t>(entry_st.st_size);
    ++total.files;
    return std::nullopt;
  };
  if (auto error = walk(dir, visit)) {
    if (metadata_error) return fail(500, fmt::format("Failed to get metadata: {}", *metadata_error));
    return fail(500, fmt::format("Failed to walk directory: {}", *error));
  }
  return total;
}

Result<void> copy_one_file(const Beneath& base, const fs::path& from, const fs::path& to) {
  if (auto ec = base.create_directories(to.parent_path())) return os_fail(500, "Failed to create parent directory", ec);
  // Whatever stands at `to` is replaced, a link there too: never written through.
  if (auto ec = base.copy_file(from, base, to)) return os_fail(500, "Failed to copy file", ec);
  return {};
}

// Copies the bytes of `in` (`size` of them, as measured) into `out`: in the
// kernel where it can, through a buffer where it cannot.
int copy_bytes(int in, int out, std::uint64_t size) {
  std::uint64_t copied = 0;
  while (copied < size) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size - copied, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return 0;  // the file shrank since
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return errno;
    break;
  }
  std::array<char, 1 << 16> buffer;
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      done += w;
    }
  }
}

// Copies the file `name` of the folder `from` into the folder `to`, with its
// permission bits. Neither name is followed if it is a link; a FIFO swapped in
// since the listing is refused, not waited on.
int copy_file_between(int from, int to, const std::string& name, mode_t mask) {
  vq_infra::fs::UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return errno;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const mode_t mode = st.st_mode & 0777;
  // The target folder is new, but a FIFO planted there meanwhile is refused too.
  vq_infra::fs::UniqueFd out(
      ::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!out) return errno == ENXIO ? EINVAL : errno;
  struct stat out_st;
  if (::fstat(out.get(), &out_st) != 0) return errno;
  if (!S_ISREG(out_st.st_mode)) return EINVAL;
  if (const int error = copy_bytes(in.get(), out.get(), static_cast<std::uint64_t>(st.st_size))) return error;
  if (const int error = vq_infra::fs::keep_mode(out.get(), mode, mask)) return error;
  return ::close(out.release()) == 0 ? 0 : errno;
}

Result<void> prepare_target(const Beneath& base, const fs::path& final_target, bool overwrite) {
  auto existing = base.lstat(final_target);
  if (!existing) {
    if (existing.error() == std::errc::no_such_file_or_directory) return {};
    return os_fail(500, "Failed to remove existing target", existing.error());
  }
  if (!overwrite) return fail(409, "Target already exists");
  // A link standing there is removed itself.
  if (auto ec = base.remove_tree(final_target)) return os_fail(500, "Failed to remove existing target", ec);
  return {};
}

// Copies the tree below an open source folder into an open target folder.
// Links are not copied: one could carry a file from outside the projects
// into a project.
struct TreeCopy {
  mode_t mask = vq_infra::fs::creation_mask();
  std::optional<CrossProjectFailure> failure;
  bool left_out = false;  // a skipped name or a link stayed behind

  std::optional<std::string> level(files::DirReader& from, int to) {
    while (auto entry = from.next()) {
      if (is_skipped_name(entry->name)) {
        left_out = true;
        continue;
      }
      const auto type = entry_type(from, *entry);
      if (!type) return os_text(errno);
      const std::string name(entry->name);
      if (*type == DT_DIR) {
        auto folder = make_folder(to, name);
        if (!folder) return stop(fmt::format("Failed to create directory: {}", os_text(folder.error())));
        files::DirReader child(from, name);
        if (!child.is_open()) return os_text(child.error());
        if (auto error = level(child, folder->get())) return error;
      } else if (*type == DT_REG) {
        if (const int error = copy_file_between(from.fd(), to, name, mask))
          return stop(fmt::format("Failed to copy file: {}", os_text(error)));
      } else {
        left_out = true;
      }
    }
    if (from.error() != 0) return os_text(from.error());
    return std::nullopt;
  }

 private:
  static std::expected<vq_infra::fs::UniqueFd, int> make_folder(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    vq_infra::fs::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
  }
  std::optional<std::string> stop(std::string message) {
    failure = CrossProjectFailure{500, message};
    return message;
  }
};

// Copies the folder `source` to `final_target`; `left_out` tells whether
// anything of the source stayed behind.
Result<void> copy_folder(const Beneath& base, const fs::path& source, const fs::path& final_target, bool overwrite,
                         bool* left_out = nullptr) {
  if (auto ready = prepare_target(base, final_target, overwrite); !ready) return ready;
  if (auto ec = base.create_directories(final_target)) return os_fail(500, "Failed to create target directory", ec);
  auto from_fd = base.open(source, O_RDONLY | O_DIRECTORY);
  if (!from_fd) return os_fail(500, "Failed to walk source directory", from_fd.error());
  files::DirReader from(std::move(*from_fd));
  auto to = base.open(final_target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!from.is_open()) return fail(500, fmt::format("Failed to walk source directory: {}", os_text(from.error())));
  if (!to) return os_fail(500, "Failed to create target directory", to.error());
  TreeCopy copy;
  if (auto error = copy.level(from, to->get())) {
    if (copy.failure) return Fail(*copy.failure);
    return fail(500, fmt::format("Failed to walk source directory: {}", *error));
  }
  if (left_out) *left_out = copy.left_out;
  return {};
}

Result<void> copy_entry(const Beneath& base, const fs::path& source, const fs::path& final_target, bool overwrite,
                        bool is_folder) {
  if (is_folder) return copy_folder(base, source, final_target, overwrite);
  if (base.lstat(final_target) && !overwrite) return fail(409, "Target already exists");
  return copy_one_file(base, source, final_target);
}

// Renames the source itself: a link is moved as the link, never what it
// points to.
Result<void> move_entry(const Beneath& base, const fs::path& source, const fs::path& final_target, bool overwrite,
                        bool is_folder) {
  if (!is_folder) {
    if (base.lstat(final_target) && !overwrite) return fail(409, "Target already exists");
    if (auto ec = base.create_directories(final_target.parent_path()))
      return os_fail(500, "Failed to create parent directory", ec);
    if (auto ec = base.rename(source, final_target, true)) return os_fail(500, "Failed to move file", ec);
    return {};
  }
  if (auto ready = prepare_target(base, final_target, overwrite); !ready) return ready;
  // A rename moves the folder whole, with the entries a copy would leave out,
  // so nothing is lost; only across file systems is it copied, and then the
  // source is removed only when it held nothing but what was copied.
  const auto ec = base.rename(source, final_target, false);
  if (!ec) return {};
  if (ec != std::errc::cross_device_link) return os_fail(500, "Failed to move file", ec);
  bool left_out = false;
  if (auto copied = copy_folder(base, source, final_target, false, &left_out); !copied) return copied;
  if (left_out) return {};
  if (auto removed = base.remove_tree(source)) return os_fail(500, "Failed to remove source directory", removed);
  return {};
}

// A request path as a path relative to the base; one that leads outside is
// refused as before any file is touched.
Result<fs::path> inside_base(const Beneath& base, const std::string& path) {
  auto rel = base.relative(path);
  if (!rel) return fail(403, fmt::format("Path '{}' is outside allowed directories", path));
  // A trailing separator names the same entry.
  fs::path clean = *rel;
  while (!clean.empty() && !clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean;
}

Fail outside(const std::string& path) {
  return fail(403, fmt::format("Path '{}' is outside allowed directories", path));
}

// Where `rel` really is: the folders above its last name resolved (and the
// name too with `follow`), for comparing two paths.
std::optional<fs::path> real_path(const Beneath& base, const fs::path& rel, bool follow) {
  std::error_code ec;
  if (rel.empty() || rel == ".") return base.real_root();
  if (follow) {
    auto fd = base.open(rel, O_PATH);
    if (!fd) return std::nullopt;
    fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd->get()), ec);
    if (ec) return std::nullopt;
    return real;
  }
  auto p = base.parent(rel);
  if (!p) return std::nullopt;
  fs::path dir = fs::read_symlink("/proc/self/fd/" + std::to_string(p->dir.get()), ec);
  if (ec) return std::nullopt;
  return dir / p->name;
}

}  // namespace

bool is_skipped_name(std::string_view name) {
  for (auto skip : kSkipNames)
    if (skip == name) return true;
  return false;
}

std::expected<Json, CrossProjectFailure> copy_or_move(const CrossProjectOrder& order) {
  auto base = Beneath::open_root(order.base);
  if (!base) return fail(404, fmt::format("Source path not found: {}", quoted_path(order.source)));
  auto source = inside_base(*base, order.source);
  if (!source) return Fail(source.error());
  // A relative target would land at the base itself, outside every project:
  // it names no parent folder that exists.
  if (!fs::path(order.target).is_absolute())
    return fail(404, fmt::format("Target parent directory not found: {}", quoted_path(fs::path(order.target).parent_path())));
  auto target = inside_base(*base, order.target);
  if (!target) return Fail(target.error());
  // A copy reads through a link at the source's name; a move renames the name.
  const bool follow = !order.move;
  auto state = source_stat(*base, *source, follow);
  if (!state) {
    if (state.error() == std::errc::cross_device_link) return outside(order.source);
    return fail(404, fmt::format("Source path not found: {}", quoted_path(order.source)));
  }
  // A FIFO, a device or a socket has no content to copy (and opening a FIFO
  // would wait for a writer that never comes).
  if (follow && !S_ISREG(state->st_mode) && !S_ISDIR(state->st_mode))
    return fail(400, fmt::format("Source is neither a regular file nor a directory: {}", quoted_path(order.source)));
  if (!target->empty() && target->has_parent_path()) {
    if (auto parent = base->stat(target->parent_path()); !parent) {
      if (parent.error() == std::errc::cross_device_link) return outside(order.target);
      return fail(404, fmt::format("Target parent directory not found: {}",
                                   quoted_path(fs::path(order.target).parent_path())));
    }
  }
  auto measured = calculate_size(*base, *source, follow, order.source);
  if (!measured) return Fail(measured.error());
  if (measured->bytes > kCrossProjectSizeLimit)
    return fail(400, fmt::format("Total size {} exceeds 500MB limit", measured->bytes));

  fs::path final_target = *target;
  if (auto target_state = base->stat(*target); target_state && S_ISDIR(target_state->st_mode)) {
    const fs::path name = source->filename();
    if (name.empty() || name == "." || name == "..") return fail(400, "Invalid source path");
    final_target = *target / name;
  }
  const auto real_source = real_path(*base, *source, follow);
  const auto real_target = real_path(*base, final_target, false);
  if (!real_source) return fail(400, "Invalid source path");
  if (!real_target) return fail(400, "Target must not be the projects base folder");
  // Replacing the source or a folder above it would destroy the source, and a
  // copy into the source's own tree would meet its own output.
  if (vq_infra::fs::is_within(*real_target, *real_source) || vq_infra::fs::is_within(*real_source, *real_target))
    return fail(400, "Target must not be the source, inside it or above it");
  // The projects base itself is never replaced.
  if (vq_infra::fs::is_within(*real_target, base->real_root()))
    return fail(400, "Target must not be the projects base folder");

  const bool is_folder = S_ISDIR(state->st_mode);
  auto done = order.move ? move_entry(*base, *source, final_target, order.overwrite, is_folder)
                         : copy_entry(*base, *source, final_target, order.overwrite, is_folder);
  if (!done) return Fail(done.error());
  const char* operation = order.move ? "move" : "copy";
  VQ_INFO(kTarget, "[CROSS_PROJECT] {}: {} -> {} by user={}", operation, quoted_path(*real_source),
          quoted_path(*real_target), order.user_id);
  Json answer = Json::object();
  answer["success"] = true;
  answer["operation"] = operation;
  answer["source_path"] = real_source->string();
  answer["target_path"] = real_target->string();
  answer["files_count"] = measured->files;
  answer["total_size"] = measured->bytes;
  return answer;
}

}  // namespace vq_server::services::projects
