#include "tools/file/zip_entries.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace vq_tools::file {

std::expected<std::map<std::string, std::string>, std::string> read_zip_entries(
    const std::string& path, const std::function<bool(const std::string&)>& wanted) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected(std::string(archive_error_string(a.get()) ? archive_error_string(a.get())
                                                                    : "cannot open archive"));
  std::map<std::string, std::string> out;
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* e = archive_error_string(a.get());
      return std::unexpected(std::string(e ? e : "invalid archive"));
    }
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (!wanted(name)) continue;
    std::string data;
    char buf[1 << 16];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    if (n < 0) {
      const char* e = archive_error_string(a.get());
      return std::unexpected(std::string(e ? e : "cannot read archive member"));
    }
    out.emplace(name, std::move(data));
  }
  return out;
}

}  // namespace vq_tools::file
