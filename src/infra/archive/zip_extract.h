#pragma once
// Unpacking ZIP archives that come from outside (templates, skill bundles)
// into one folder and nowhere else. Entries that are links (symbolic or hard),
// devices, absolute names or names with a ".." step are refused, and the whole
// extraction stops at the first refusal; writing never passes through a link
// already on disk.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vq_infra::archive {

struct ZipSource {
  // Exactly one of the two: a file to read, or bytes already in memory.
  std::filesystem::path file;
  std::string_view bytes;
};

// Sees each entry's name as stored before it is written; false skips it.
using EntryFilter = std::function<bool(std::string_view name, bool is_folder)>;

struct ExtractCounts {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
};

// `target` must exist. Errors: the reader's text for an unreadable archive or
// entry, "Unsafe entry in archive: <name>" for a refused one, "Failed to
// create file: <path>" when writing fails. Entries written before an error stay.
std::expected<ExtractCounts, std::string> extract_zip(const ZipSource& source, const std::filesystem::path& target,
                                                      const EntryFilter& filter = {});

// A stored name that may be joined under a folder: relative, not empty, no
// ".." step, no NUL.
bool is_safe_entry_name(std::string_view name);

}  // namespace vq_infra::archive
