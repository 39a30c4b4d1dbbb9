#include "infra/archive/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "infra/fs/file_mode.h"
#include "infra/fs/unique_fd.h"
#include "infra/process/secret_settings.h"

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
  int rc = ARCHIVE_OK;
  if (!source.file.empty()) rc = archive_read_open_filename(reader.get(), source.file.c_str(), kReadBlock);
  else if (source.fd >= 0) rc = archive_read_open_fd(reader.get(), source.fd, kReadBlock);
  else rc = archive_read_open_memory(reader.get(), source.bytes.data(), source.bytes.size());
  if (rc != ARCHIVE_OK) return std::unexpected(error_text(reader.get(), "cannot open archive"));
  return reader;
}

// The archive's own size, the measure of the expansion ratio.
std::uint64_t archive_size(const ZipSource& source) {
  struct stat st {};
  if (!source.file.empty()) return ::stat(source.file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (source.fd >= 0) return ::fstat(source.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return source.bytes.size();
}

// A bound of 0 would refuse everything: such a setting counts as unset.
std::uint64_t bound_setting(const char* name, std::uint64_t fallback) {
  return vq_infra::process::env_number(name, fallback, 1);
}

// What an extraction has written so far, against its bounds.
class Budget {
 public:
  Budget(const ExtractLimits& limits, std::uint64_t archive_bytes) : limits_(limits) {
    const std::uint64_t ratio = limits.max_expansion_ratio;
    ratio_bytes_ = archive_bytes != 0 && ratio > UINT64_MAX / archive_bytes ? UINT64_MAX : archive_bytes * ratio;
  }

  // The refusal for an entry that has reached `entry_end` bytes after
  // `added` more were written, or nothing.
  std::optional<ExtractError> take(std::string_view name, std::uint64_t entry_end, std::uint64_t added) {
    if (entry_end > limits_.max_entry_bytes)
      return limit(fmt::format("Archive entry {} exceeds the limit of {} bytes", name, limits_.max_entry_bytes));
    total_ += added;
    if (total_ > limits_.max_total_bytes)
      return limit(fmt::format("Archive exceeds the limit of {} unpacked bytes", limits_.max_total_bytes));
    if (total_ > ratio_bytes_)
      return limit(fmt::format("Archive expands more than {} times its size", limits_.max_expansion_ratio));
    return std::nullopt;
  }

  // The refusal once an archive has shown more entries than allowed, or
  // nothing; every header read counts.
  std::optional<ExtractError> count_entry() {
    if (++entries_ > limits_.max_entries)
      return limit(fmt::format("Archive holds more than {} entries", limits_.max_entries));
    return std::nullopt;
  }

 private:
  static ExtractError limit(std::string message) { return {ExtractError::Kind::Limit, std::move(message)}; }
  const ExtractLimits& limits_;
  std::uint64_t ratio_bytes_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t entries_ = 0;
};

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

// Reads the next entry's header, counted against the bound on entries;
// false at the end of the archive.
std::expected<bool, ExtractError> next_entry(::archive* reader, archive_entry** entry, Budget& budget) {
  const int rc = archive_read_next_header(reader, entry);
  if (rc == ARCHIVE_EOF) return false;
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
    return std::unexpected(ExtractError{ExtractError::Kind::Entry, error_text(reader, "invalid archive")});
  if (auto refused = budget.count_entry()) return std::unexpected(std::move(*refused));
  return true;
}

// The refusal for an entry whose declared size is already past the bound,
// before anything of it is written or held.
std::optional<ExtractError> refuse_declared(archive_entry* entry, std::string_view name, Budget& budget) {
  if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) <= 0) return std::nullopt;
  return budget.take(name, static_cast<std::uint64_t>(archive_entry_size(entry)), 0);
}

// Takes one block of an entry at its offset; an errno value when it cannot.
using BlockSink = std::function<std::optional<int>(const char* data, std::size_t size, std::uint64_t offset)>;

// Hands the current entry's data to `sink` within the budget. The entry's
// size is what was really read, never the size it declares; content that
// does not match the declared size or checksum is a failure.
std::optional<ExtractError> copy_data(::archive* reader, archive_entry* entry, std::string_view name, Budget& budget,
                                      const BlockSink& sink) {
  auto entry_error = [](std::string why) { return ExtractError{ExtractError::Kind::Entry, std::move(why)}; };
  std::uint64_t end = 0;
  while (true) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    // A warning here is a damaged entry (wrong size, bad checksum), not a detail.
    if (rc != ARCHIVE_OK) return entry_error(error_text(reader, "read failed"));
    if (offset < 0) return entry_error(fmt::format("Archive entry {} has a negative offset", name));
    const std::uint64_t block_end = static_cast<std::uint64_t>(offset) + size;
    if (auto refused = budget.take(name, block_end, size)) return refused;
    if (auto error = sink(static_cast<const char*>(block), size, static_cast<std::uint64_t>(offset)))
      return ExtractError{ExtractError::Kind::Create, os_text(*error)};
    end = std::max(end, block_end);
  }
  if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) != end)
    return entry_error(fmt::format("Archive entry {} holds {} bytes where {} were declared", name, end,
                                   archive_entry_size(entry)));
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

ExtractLimits ExtractLimits::from_env() {
  ExtractLimits limits;
  limits.max_entry_bytes = bound_setting("ARCHIVE_MAX_ENTRY_BYTES", limits.max_entry_bytes);
  limits.max_total_bytes = bound_setting("ARCHIVE_MAX_UNPACKED_BYTES", limits.max_total_bytes);
  limits.max_expansion_ratio = bound_setting("ARCHIVE_MAX_EXPANSION_RATIO", limits.max_expansion_ratio);
  limits.max_entries = bound_setting("ARCHIVE_MAX_ENTRIES", limits.max_entries);
  limits.max_download_bytes = bound_setting("ARCHIVE_MAX_DOWNLOAD_BYTES", limits.max_download_bytes);
  return limits;
}

std::expected<ExtractCounts, ExtractError> extract_zip(const ZipSource& source, const fs::path& target,
                                                       const EntryFilter& filter, const ExtractLimits& limits) {
  using Kind = ExtractError::Kind;
  auto reader = open_reader(source);
  if (!reader) return std::unexpected(ExtractError{Kind::Open, reader.error()});
  Budget budget(limits, archive_size(source));
  // A link in the target's own path is the caller's choice; below it, the
  // chain follows none.
  UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(ExtractError{Kind::Create, fmt::format("Failed to create file: {}", target.string())});
  const mode_t mask = vq_infra::fs::creation_mask();
  FolderChain folders(std::move(root), mask);
  ExtractCounts counts;
  archive_entry* entry = nullptr;
  while (true) {
    auto more = next_entry(reader->get(), &entry, budget);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    const auto type = archive_entry_filetype(entry);
    const bool folder = type == AE_IFDIR;
    // Trailing "/" marks folders; the name is judged without it. "./" names
    // the target itself.
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name == "." && folder) continue;
    if (!is_safe_entry_name(name) || (type != AE_IFREG && !folder) || archive_entry_hardlink(entry) != nullptr)
      return std::unexpected(ExtractError{Kind::Unsafe, fmt::format("Unsafe entry in archive: {}", raw ? raw : "")});
    if (filter && !filter(raw ? raw : "", folder)) continue;
    // Permission bits only: an archive from outside sets no set-id bits.
    const mode_t mode = archive_entry_perm(entry) & 0777;
    auto failed = [&](const std::string& why) {
      return std::unexpected(
          ExtractError{Kind::Create, fmt::format("Failed to create file: {} ({})", (target / name).string(), why)});
    };
    if (folder) {
      auto dir = folders.open(name, mode | 0700);
      if (!dir) return failed(os_text(dir.error()));
      ++counts.folders;
      continue;
    }
    if (auto refused = refuse_declared(entry, name, budget)) return std::unexpected(*refused);
    const std::size_t slash = name.rfind('/');
    auto dir = folders.open(slash == std::string::npos ? std::string_view() : std::string_view(name).substr(0, slash));
    if (!dir) return failed(os_text(dir.error()));
    auto file = create_file(*dir, slash == std::string::npos ? name : name.substr(slash + 1), mode);
    if (!file) return failed(os_text(file.error()));
    const int fd = file->get();
    const BlockSink to_file = [fd](const char* data, std::size_t size, std::uint64_t offset) -> std::optional<int> {
      if (!write_all(fd, data, size, static_cast<std::int64_t>(offset))) return errno;
      return std::nullopt;
    };
    if (auto fault = copy_data(reader->get(), entry, name, budget, to_file)) {
      if (fault->kind == Kind::Create) return failed(fault->message);
      return std::unexpected(std::move(*fault));
    }
    if (const int error = vq_infra::fs::keep_mode(file->get(), mode, mask)) return failed(os_text(error));
    if (::close(file->release()) != 0) return failed(os_text(errno));
    ++counts.files;
  }
  return counts;
}

std::expected<std::map<std::string, std::string>, ExtractError> read_zip_entries(const ZipSource& source,
                                                                               const EntryFilter& wanted,
                                                                               const ExtractLimits& limits) {
  using Kind = ExtractError::Kind;
  auto reader = open_reader(source);
  if (!reader) return std::unexpected(ExtractError{Kind::Open, reader.error()});
  Budget budget(limits, archive_size(source));
  std::map<std::string, std::string> out;
  archive_entry* entry = nullptr;
  while (true) {
    auto more = next_entry(reader->get(), &entry, budget);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
    if (folder || (wanted && !wanted(name, false))) continue;
    if (auto refused = refuse_declared(entry, name, budget)) return std::unexpected(*refused);
    std::string data;
    const BlockSink to_memory = [&data](const char* bytes, std::size_t size, std::uint64_t offset) -> std::optional<int> {
      if (data.size() < offset + size) data.resize(offset + size);
      std::copy_n(bytes, size, data.begin() + static_cast<std::ptrdiff_t>(offset));
      return std::nullopt;
    };
    if (auto fault = copy_data(reader->get(), entry, name, budget, to_memory)) return std::unexpected(std::move(*fault));
    out.emplace(name, std::move(data));
  }
  return out;
}

}  // namespace vq_infra::archive
