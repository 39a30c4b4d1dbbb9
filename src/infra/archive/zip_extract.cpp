#include "infra/archive/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "infra/fs/file_mode.h"
#include "infra/fs/unique_fd.h"

namespace vq_infra::archive {

namespace {

namespace fs = std::filesystem;
using vq_infra::fs::UniqueFd;

using Reader = std::unique_ptr<::archive, decltype(&archive_read_free)>;

// Large reads keep the calls for a big archive few.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::string error_text(::archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text && *text ? std::string(text) : std::string(fallback);
}

std::string os_text(int error) { return std::generic_category().message(error); }

std::expected<Reader, std::string> open_reader(const ZipSource& source) {
  Reader reader(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(reader.get());
  const int rc = source.file.empty()
                     ? archive_read_open_memory(reader.get(), source.bytes.data(), source.bytes.size())
                     : archive_read_open_filename(reader.get(), source.file.c_str(), kReadBlock);
  if (rc != ARCHIVE_OK) return std::unexpected(error_text(reader.get(), "cannot open archive"));
  return reader;
}

// The folders of the entry being written, each opened from the one above it
// without following a link, so nothing the archive names is ever written
// through a link already on disk. Entries of one folder follow each other in
// an archive, so the chain mostly stays as it is between entries.
class FolderChain {
 public:
  FolderChain(UniqueFd root, mode_t mask) : root_(std::move(root)), mask_(mask) {}

  // The open folder `rel` ('/'-separated, "" for the target), every missing
  // folder created; `mode` is set on the last one when it is created here.
  // Answers the descriptor or an errno value.
  std::expected<int, int> open(std::string_view rel, std::optional<mode_t> mode = std::nullopt) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start < rel.size();) {
      std::size_t end = rel.find('/', start);
      if (end == std::string_view::npos) end = rel.size();
      const std::string_view part = rel.substr(start, end - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = end + 1;
    }
    std::size_t keep = 0;
    while (keep < open_.size() && keep < parts.size() && open_[keep].first == parts[keep]) ++keep;
    open_.resize(keep);
    for (std::size_t i = keep; i < parts.size(); ++i) {
      const int parent = open_.empty() ? root_.get() : open_.back().second.get();
      auto fd = open_or_create(parent, std::string(parts[i]), i + 1 == parts.size() ? mode : std::nullopt);
      if (!fd) return std::unexpected(fd.error());
      open_.emplace_back(std::string(parts[i]), std::move(*fd));
    }
    return open_.empty() ? root_.get() : open_.back().second.get();
  }

 private:
  std::expected<UniqueFd, int> open_or_create(int parent, const std::string& name, std::optional<mode_t> mode) {
    UniqueFd fd(::openat(parent, name.c_str(), kFolderFlags));
    if (fd) return fd;
    if (errno != ENOENT) return std::unexpected(errno);  // ELOOP or ENOTDIR: a link or a file stands there
    if (::mkdirat(parent, name.c_str(), mode.value_or(0777)) != 0 && errno != EEXIST) return std::unexpected(errno);
    fd.reset(::openat(parent, name.c_str(), kFolderFlags));
    if (!fd) return std::unexpected(errno);
    if (mode) (void)vq_infra::fs::keep_mode(fd.get(), *mode, mask_);
    return fd;
  }

  UniqueFd root_;
  mode_t mask_;
  std::vector<std::pair<std::string, UniqueFd>> open_;
};

// A new file `name` in the folder `dir`. What already stands there (a file,
// a link) is replaced, never written through; a folder there is an error.
std::expected<UniqueFd, int> create_file(int dir, const std::string& name, mode_t mode) {
  UniqueFd fd(::openat(dir, name.c_str(), kNewFileFlags, mode));
  if (fd) return fd;
  if (errno != EEXIST) return std::unexpected(errno);
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
  fd.reset(::openat(dir, name.c_str(), kNewFileFlags, mode));
  if (!fd) return std::unexpected(errno);
  return fd;
}

bool write_all(int fd, const char* data, std::size_t size, std::int64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Copies the current entry's data into `fd`; answers the reason on failure.
std::optional<std::string> write_data(::archive* reader, archive_entry* entry, int fd) {
  std::int64_t end = 0;
  while (true) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return error_text(reader, "read failed");
    if (!write_all(fd, static_cast<const char*>(block), size, offset)) return os_text(errno);
    end = offset + static_cast<std::int64_t>(size);
  }
  // A file that ends in a hole still has its full size.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end &&
      ::ftruncate(fd, archive_entry_size(entry)) != 0)
    return os_text(errno);
  return std::nullopt;
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::expected<ExtractCounts, std::string> extract_zip(const ZipSource& source, const fs::path& target,
                                                      const EntryFilter& filter) {
  auto reader = open_reader(source);
  if (!reader) return std::unexpected(reader.error());
  // A link in the target's own path is the caller's choice; below it, the
  // chain follows none.
  UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(fmt::format("Failed to create file: {}", target.string()));
  const mode_t mask = vq_infra::fs::creation_mask();
  FolderChain folders(std::move(root), mask);
  ExtractCounts counts;
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(reader->get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(error_text(reader->get(), "invalid archive"));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    const auto type = archive_entry_filetype(entry);
    const bool folder = type == AE_IFDIR;
    // Trailing "/" marks folders; the name is judged without it. "./" names
    // the target itself.
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name == "." && folder) continue;
    if (!is_safe_entry_name(name) || (type != AE_IFREG && !folder) || archive_entry_hardlink(entry) != nullptr)
      return std::unexpected(fmt::format("Unsafe entry in archive: {}", raw ? raw : ""));
    if (filter && !filter(raw ? raw : "", folder)) continue;
    // Permission bits only: an archive from outside sets no set-id bits.
    const mode_t mode = archive_entry_perm(entry) & 0777;
    auto failed = [&](const std::string& why) {
      return std::unexpected(fmt::format("Failed to create file: {} ({})", (target / name).string(), why));
    };
    if (folder) {
      auto dir = folders.open(name, mode | 0700);
      if (!dir) return failed(os_text(dir.error()));
      ++counts.folders;
      continue;
    }
    const std::size_t slash = name.rfind('/');
    auto dir = folders.open(slash == std::string::npos ? std::string_view() : std::string_view(name).substr(0, slash));
    if (!dir) return failed(os_text(dir.error()));
    auto file = create_file(*dir, slash == std::string::npos ? name : name.substr(slash + 1), mode);
    if (!file) return failed(os_text(file.error()));
    if (auto why = write_data(reader->get(), entry, file->get())) return failed(*why);
    if (const int error = vq_infra::fs::keep_mode(file->get(), mode, mask)) return failed(os_text(error));
    if (::close(file->release()) != 0) return failed(os_text(errno));
    ++counts.files;
  }
  return counts;
}

}  // namespace vq_infra::archive
