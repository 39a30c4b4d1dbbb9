/*
 * Streams a project folder into a ZIP file through libarchive. zip_directory opens the writer on
 * the target file and opens the project root as a Beneath handle. It then hands the folder's
 * reader to ZipWriter, which recurses through subfolders, writing each folder's entry before its
 * contents and copying regular files in fixed chunks. Every entry shares one mode and one time
 * stamp, and the archive is closed only after the walk succeeds.
 */
#include "server/services/files/compression.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <memory>
#include <vector>

#include "infra/fs/beneath.h"
#include "infra/text/utf8.h"
#include "server/services/files/common.h"
#include "server/services/files/dir_reader.h"

namespace vq_server::services::files {

namespace fs = std::filesystem;

namespace {

// The entries' MS-DOS date and time fields hold the current UTC time.
// libarchive fills them from the local time of the stamp it is given, so it
// is given the instant whose local time reads as UTC's now. (Its extended
// timestamp field then carries that instant too, which unzip reads to the
// same wall-clock time as the DOS fields.)
std::time_t utc_as_local_stamp(std::time_t now) {
  // mktime reads the UTC fields as local time, and tm_isdst = -1 lets it decide whether daylight
  // saving applies. A failed conversion keeps the real instant.
  std::tm utc{};
  gmtime_r(&now, &utc);
  utc.tm_isdst = -1;
  const std::time_t shifted = std::mktime(&utc);
  return shifted == static_cast<std::time_t>(-1) ? now : shifted;
}

constexpr std::size_t kReadChunk = 256 * 1024;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

class ZipWriter {
 public:
  // Keeps the archive by pointer and the project by reference, so both must outlive the writer.
  // One 256 KiB buffer is reused for every file.
  ZipWriter(archive* a, const vq_infra::fs::Beneath& project, std::time_t stamp)
      : a_(a), project_(project), stamp_(stamp), buffer_(kReadChunk) {}

  // Walks `dir` (open, at `dir_rel` in the project) whose entries are named
  // `prefix` + "/" + name.
  std::expected<void, std::string> walk(DirReader& dir, const fs::path& dir_rel, const std::string& prefix) {
    // Names are checked against the skip list before any stat, so a skipped folder is neither
    // opened nor described.
    while (auto entry = dir.next()) {
      const std::string raw(entry->name);
      if (is_zip_skipped(raw)) continue;
      const fs::path entry_rel = dir_rel / raw;
      struct stat own;
      // `own` describes the entry as stat_entry reports it. `st` starts as a copy and is replaced
      // by fstat of the opened file for links and regular files.
      if (!dir.stat_entry(raw, own)) return std::unexpected("Failed to read entry: " + os_error_text(errno));
      std::string name = vq_infra::text::utf8_lossy(raw);
      for (char& c : name)
        if (c == '\\') c = '/';
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;

      struct stat st = own;
      vq_infra::fs::UniqueFd file;
      if (S_ISLNK(own.st_mode)) {
        // Only a link that stays inside the project is followed (the kernel
        // judges it, beneath the project's descriptor); one that leads
        // elsewhere (or nowhere) is left out of the archive.
        auto opened = project_.open(entry_rel, O_RDONLY | O_NONBLOCK);
        if (!opened || ::fstat(opened->get(), &st) != 0) continue;
        file = std::move(*opened);
      } else if (S_ISREG(own.st_mode)) {
        file.reset(::openat(dir.fd(), raw.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file || ::fstat(file.get(), &st) != 0)
          return std::unexpected("Failed to open file: " + os_error_text(errno));
      }
      // Types are judged by `st`, so a link is packed as its target: a linked file with its
      // contents, and a linked folder as an empty folder entry, since only an entry that is itself
      // a folder is descended into. Pipes, sockets and devices match neither branch and are left
      // out.
      if (S_ISREG(st.st_mode)) {
        if (auto added = add_file(file.get(), relative, static_cast<std::uint64_t>(st.st_size)); !added) return added;
      } else if (S_ISDIR(st.st_mode)) {
        if (auto added = add_directory(relative); !added) return added;
        if (S_ISDIR(own.st_mode)) {
          DirReader child(dir, raw);
          if (!child.is_open()) return std::unexpected("Failed to read entry: " + os_error_text(child.error()));
          if (auto walked = walk(child, entry_rel, relative); !walked) return walked;
        }
      }
    }
    // The end of next() may mean the end of the folder or a failed read; the reader's error tells
    // them apart.
    if (dir.error() != 0) return std::unexpected("Failed to read entry: " + os_error_text(dir.error()));
    return {};
  }

 private:
  EntryPtr new_entry(const std::string& name, unsigned type, std::uint64_t size) {
    EntryPtr e(archive_entry_new());
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), type);
    // Every entry gets mode 0755 and the shared stamp, whatever the file on disk has.
    archive_entry_set_perm(e.get(), 0755);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    archive_entry_set_mtime(e.get(), stamp_, 0);
    return e;
  }

  std::expected<void, std::string> add_directory(const std::string& relative) {
    EntryPtr e = new_entry(relative + "/", AE_IFDIR, 0);
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK)
      return std::unexpected("Failed to add directory to ZIP: " + archive_text(a_));
    return {};
  }

  std::expected<void, std::string> add_file(int fd, const std::string& relative, std::uint64_t size) {
    // Sizes of 4 GiB or more are refused before the entry's header is written.
    if (size >= kMaxZipEntryBytes)
      return std::unexpected(std::string("Failed to write file to ZIP: Large file option has not been set"));
    EntryPtr e = new_entry(relative, AE_IFREG, size);
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK)
      return std::unexpected("Failed to start file in ZIP: " + archive_text(a_));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::uint64_t written = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("Failed to write file to ZIP: " + os_error_text(errno));
      }
      if (n == 0) break;
      // A file that grows while it is packed must still fit the size announced in its header.
      if (written + static_cast<std::uint64_t>(n) > size) break;
      written += static_cast<std::uint64_t>(n);
      if (archive_write_data(a_, buffer_.data(), static_cast<std::size_t>(n)) < 0)
        return std::unexpected("Failed to write file to ZIP: " + archive_text(a_));
    }
    // A file that grew is cut at its announced size, and the entry is finished with what was
    // written.
    if (archive_write_finish_entry(a_) != ARCHIVE_OK)
      return std::unexpected("Failed to write file to ZIP: " + archive_text(a_));
    return {};
  }

  archive* a_;
  const vq_infra::fs::Beneath& project_;
  std::time_t stamp_;
  std::vector<char> buffer_;
};

}  // namespace

bool is_zip_skipped(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kSkipped{
      ".git", ".svn", ".hg", "node_modules", ".venv", "venv", "__pycache__", ".pytest_cache",
      "target", "dist", "build", ".DS_Store", "Thumbs.db"};
  for (auto s : kSkipped)
    if (s == name) return true;
  return false;
}

std::expected<void, std::string> zip_directory(const fs::path& folder, const fs::path& project_dir,
                                               const fs::path& archive_path) {
  ArchivePtr a(archive_write_new());
  archive_write_set_format_zip(a.get());
  archive_write_zip_set_compression_deflate(a.get());
  archive_write_set_options(a.get(), "zip:compression-level=6,zip:hdrcharset=UTF-8");
  // One byte in the last block keeps the end of the file from being padded to a full block; writes
  // go out in 64 KiB blocks.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  archive_write_set_bytes_per_block(a.get(), 64 * 1024);
  if (archive_write_open_filename(a.get(), archive_path.c_str()) != ARCHIVE_OK)
    return std::unexpected("Failed to create ZIP file: " + archive_text(a.get()));

  auto project = vq_infra::fs::Beneath::open_root(project_dir);
  if (!project) return std::unexpected("Failed to get relative path: " + os_error_text(project.error()));
  // For folder "/p/src" and project "/p" the prefix is "src", the start of every entry name. A
  // folder outside the project fails here.
  const auto prefix = relative_text(folder, project_dir);
  if (!prefix) return std::unexpected("Failed to get relative path: " + folder.string());
  std::string slashed = vq_infra::text::utf8_lossy(*prefix);
  for (char& c : slashed)
    if (c == '\\') c = '/';

  ZipWriter writer(a.get(), *project, utc_as_local_stamp(std::time(nullptr)));
  const auto own_name = last_name(folder);
  // A folder whose own name is on the skip list gives an archive with no entries. A folder with no
  // usable last name is still walked.
  if (!own_name || !is_zip_skipped(*own_name)) {
    DirReader dir = DirReader::beneath(project_dir, *prefix);
    if (!dir.is_open()) return std::unexpected("Failed to read entry: " + os_error_text(dir.error()));
    // The raw prefix opens folders on disk, while the lossy, slashed copy only forms entry names.
    if (auto walked = writer.walk(dir, fs::path(*prefix), slashed); !walked) return walked;
  }
  // Closing writes the ZIP's central directory; without it the file would not be a readable
  // archive.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return std::unexpected("Failed to finish ZIP: " + archive_text(a.get()));
  return {};
}

}  // namespace vq_server::services::files
