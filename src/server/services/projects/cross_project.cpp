#include "server/services/projects/cross_project.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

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

files::DirReader open_source_folder(const fs::path& source) {
  return files::DirReader(vq_infra::fs::UniqueFd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

Result<Measure> calculate_size(const fs::path& source) {
  std::error_code ec;
  const auto state = fs::symlink_status(source, ec);
  if (!fs::exists(state)) return fail(404, fmt::format("Path not found: {}", quoted_path(source)));
  if (!fs::is_directory(state)) {
    const auto size = fs::file_size(source, ec);
    if (ec) return fail(500, fmt::format("Failed to get file size: {}", ec.message()));
    return Measure{size, 1};
  }
  files::DirReader dir = open_source_folder(source);
  if (!dir.is_open()) return fail(500, fmt::format("Failed to walk directory: {}", os_text(dir.error())));
  Measure total;
  std::optional<std::string> metadata_error;
  auto visit = [&](const files::DirReader& at, const files::DirReader::Entry& entry,
                   unsigned char type) -> std::optional<std::string> {
    if (type != DT_REG) return std::nullopt;
    struct stat st;
    if (!at.stat_entry(entry.name, st)) return metadata_error = os_text(errno);
    total.bytes += static_cast<std::uint64_t>(st.st_size);
    ++total.files;
    return std::nullopt;
  };
  if (auto error = walk(dir, visit)) {
    if (metadata_error) return fail(500, fmt::format("Failed to get metadata: {}", *metadata_error));
    return fail(500, fmt::format("Failed to walk directory: {}", *error));
  }
  return total;
}

Result<void> copy_one_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail(500, fmt::format("Failed to create parent directory: {}", ec.message()));
  // The copy takes the source's permission bits with it.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(500, fmt::format("Failed to copy file: {}", ec.message()));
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
// permission bits. Neither name is followed if it is a link.
int copy_file_between(int from, int to, const std::string& name, mode_t mask) {
  vq_infra::fs::UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return errno;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return errno;
  const mode_t mode = st.st_mode & 0777;
  vq_infra::fs::UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return errno;
  if (const int error = copy_bytes(in.get(), out.get(), static_cast<std::uint64_t>(st.st_size))) return error;
  if (const int error = vq_infra::fs::keep_mode(out.get(), mode, mask)) return error;
  return ::close(out.release()) == 0 ? 0 : errno;
}

Result<void> prepare_target(const fs::path& final_target, bool overwrite) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(final_target, ec))) return {};
  if (!overwrite) return fail(409, "Target already exists");
  fs::remove_all(final_target, ec);
  if (ec) return fail(500, fmt::format("Failed to remove existing target: {}", ec.message()));
  return {};
}

// Copies the tree below an open source folder into an open target folder.
// Links are not copied: one could carry a file from outside the projects
// into a project.
struct TreeCopy {
  mode_t mask = vq_infra::fs::creation_mask();
  std::optional<CrossProjectFailure> failure;

  std::optional<std::string> level(files::DirReader& from, int to) {
    while (auto entry = from.next()) {
      if (is_skipped_name(entry->name)) continue;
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

Result<void> copy_folder(const fs::path& source, const fs::path& final_target, bool overwrite) {
  if (auto ready = prepare_target(final_target, overwrite); !ready) return ready;
  std::error_code ec;
  fs::create_directories(final_target, ec);
  if (ec) return fail(500, fmt::format("Failed to create target directory: {}", ec.message()));
  files::DirReader from = open_source_folder(source);
  vq_infra::fs::UniqueFd to(::open(final_target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.is_open()) return fail(500, fmt::format("Failed to walk source directory: {}", os_text(from.error())));
  if (!to) return fail(500, fmt::format("Failed to create target directory: {}", os_text(errno)));
  TreeCopy copy;
  if (auto error = copy.level(from, to.get())) {
    if (copy.failure) return Fail(*copy.failure);
    return fail(500, fmt::format("Failed to walk source directory: {}", *error));
  }
  return {};
}

Result<void> copy_entry(const fs::path& source, const fs::path& final_target, bool overwrite, bool is_folder) {
  if (is_folder) return copy_folder(source, final_target, overwrite);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(final_target, ec)) && !overwrite) return fail(409, "Target already exists");
  return copy_one_file(source, final_target);
}

Result<void> move_entry(const fs::path& source, const fs::path& final_target, bool overwrite, bool is_folder) {
  std::error_code ec;
  if (!is_folder) {
    if (fs::exists(fs::symlink_status(final_target, ec)) && !overwrite) return fail(409, "Target already exists");
    fs::create_directories(final_target.parent_path(), ec);
    if (ec) return fail(500, fmt::format("Failed to create parent directory: {}", ec.message()));
    fs::rename(source, final_target, ec);
    if (ec) return fail(500, fmt::format("Failed to move file: {}", ec.message()));
    return {};
  }
  if (auto ready = prepare_target(final_target, overwrite); !ready) return ready;
  // A rename moves the folder whole, with the entries a copy would leave out,
  // so nothing is lost; only across file systems is it copied, and then the
  // source is removed only when it held nothing but what was copied.
  fs::rename(source, final_target, ec);
  if (!ec) return {};
  if (ec != std::errc::cross_device_link) return fail(500, fmt::format("Failed to move file: {}", ec.message()));
  if (auto copied = copy_folder(source, final_target, false); !copied) return copied;
  bool skipped_any = false;
  for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_skipped_name(it->path().filename().native()) || it->is_symlink()) skipped_any = true;
  }
  if (skipped_any) return {};
  fs::remove_all(source, ec);
  if (ec) return fail(500, fmt::format("Failed to remove source directory: {}", ec.message()));
  return {};
}

Result<fs::path> confined(const fs::path& base, const std::string& path) {
  auto inside = vq_infra::fs::confine(base, path);
  if (!inside) return fail(403, inside.error());
  return *inside;
}

}  // namespace

bool is_skipped_name(std::string_view name) {
  for (auto skip : kSkipNames)
    if (skip == name) return true;
  return false;
}

std::expected<Json, CrossProjectFailure> copy_or_move(const CrossProjectOrder& order) {
  auto source = confined(order.base, order.source);
  if (!source) return Fail(source.error());
  auto target = confined(order.base, order.target);
  if (!target) return Fail(target.error());
  std::error_code ec;
  const auto state = fs::symlink_status(*source, ec);
  if (!fs::exists(state)) return fail(404, fmt::format("Source path not found: {}", quoted_path(order.source)));
  const fs::path parent = target->parent_path();
  if (!parent.empty() && !fs::exists(parent, ec))
    return fail(404, fmt::format("Target parent directory not found: {}", quoted_path(parent)));
  auto measured = calculate_size(*source);
  if (!measured) return Fail(measured.error());
  if (measured->bytes > kCrossProjectSizeLimit)
    return fail(400, fmt::format("Total size {} exceeds 500MB limit", measured->bytes));

  fs::path final_target = *target;
  if (fs::is_directory(fs::symlink_status(*target, ec))) {
    if (source->filename().empty()) return fail(400, "Invalid source path");
    final_target = *target / source->filename();
  }
  // Replacing the source or a folder above it would destroy the source, and a
  // copy into the source's own tree would meet its own output.
  if (vq_infra::fs::is_within(final_target, *source) || vq_infra::fs::is_within(*source, final_target))
    return fail(400, "Target must not be the source, inside it or above it");
  // The projects base itself is never replaced.
  if (vq_infra::fs::is_within(final_target, vq_infra::fs::resolve_real(fs::absolute(order.base))))
    return fail(400, "Target must not be the projects base folder");

  const bool is_folder = fs::is_directory(state);
  auto done = order.move ? move_entry(*source, final_target, order.overwrite, is_folder)
                         : copy_entry(*source, final_target, order.overwrite, is_folder);
  if (!done) return Fail(done.error());
  const char* operation = order.move ? "move" : "copy";
  VQ_INFO(kTarget, "[CROSS_PROJECT] {}: {} -> {} by user={}", operation, quoted_path(*source), quoted_path(final_target),
          order.user_id);
  Json answer = Json::object();
  answer["success"] = true;
  answer["operation"] = operation;
  answer["source_path"] = source->string();
  answer["target_path"] = final_target.string();
  answer["files_count"] = measured->files;
  answer["total_size"] = measured->bytes;
  return answer;
}

}  // namespace vq_server::services::projects
