#include "infra/archive/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>
#include <system_error>

namespace vq_infra::archive {

namespace {

namespace fs = std::filesystem;

using Reader = std::unique_ptr<::archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<::archive, decltype(&archive_write_free)>;

std::string error_text(::archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text && *text ? std::string(text) : std::string(fallback);
}

std::expected<Reader, std::string> open_reader(const ZipSource& source) {
  Reader reader(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(reader.get());
  const int rc = source.file.empty()
                     ? archive_read_open_memory(reader.get(), source.bytes.data(), source.bytes.size())
                     : archive_read_open_filename(reader.get(), source.file.c_str(), 1 << 17);
  if (rc != ARCHIVE_OK) return std::unexpected(error_text(reader.get(), "cannot open archive"));
  return reader;
}

Writer open_writer() {
  Writer writer(archive_write_disk_new(), archive_write_free);
  // Our own checks refuse unsafe names before the target is prefixed; the
  // writer additionally refuses to write through links it meets on disk.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  return writer;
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
  std::error_code ec;
  // A link in the target's own path is the caller's choice; resolve it once
  // so that the writer's link check looks only at what the archive adds.
  const fs::path root = fs::canonical(target, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create file: {}", target.string()));
  Writer writer = open_writer();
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
    const fs::path out = root / name;
    archive_entry_copy_pathname(entry, out.c_str());
    if (archive_read_extract2(reader->get(), entry, writer.get()) != ARCHIVE_OK) {
      const std::string why = error_text(writer.get(), error_text(reader->get(), "write failed"));
      return std::unexpected(fmt::format("Failed to create file: {} ({})", out.string(), why));
    }
    ++(folder ? counts.folders : counts.files);
  }
  return counts;
}

}  // namespace vq_infra::archive
