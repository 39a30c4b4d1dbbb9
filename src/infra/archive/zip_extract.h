#pragma once
// Unpacking ZIP archives that come from outside (templates, skill bundles)
// into one folder and nowhere else. Entries that are links (symbolic or hard),
// devices, absolute names or names with a ".." step are refused, and the whole
// extraction stops at the first refusal; writing never passes through a link
// already on disk. Sizes are bounded as they are written (each entry, the
// whole, and the whole against the archive's own size), never taken from
// what an entry declares, and an entry whose content does not match its
// declared size or checksum fails the extraction. The number of entries is
// bounded too: each costs a header read, and on disk a file or a folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vq_infra::archive {

struct ZipSource {
  // Exactly one of the three: a file to read, an open file, or bytes already
  // in memory.
  std::filesystem::path file;
  int fd = -1;
  std::string_view bytes;
};

// Bounds on what an archive from outside may write. Settings (environment):
// ARCHIVE_MAX_ENTRY_BYTES, ARCHIVE_MAX_UNPACKED_BYTES,
// ARCHIVE_MAX_EXPANSION_RATIO (unpacked bytes per archive byte),
// ARCHIVE_MAX_ENTRIES (entries of every kind, those a filter skips too), and
// for the callers that download archives, ARCHIVE_MAX_DOWNLOAD_BYTES.
struct ExtractLimits {
  std::uint64_t max_entry_bytes = std::uint64_t{1} << 30;      // 1 GiB
  std::uint64_t max_total_bytes = std::uint64_t{2} << 30;      // 2 GiB
  std::uint64_t max_expansion_ratio = 200;
  // Room for a project template with its dependencies checked in, a skill
  // or an office document; far below the millions of empty entries a
  // download of the allowed size can hold.
  std::uint64_t max_entries = 50'000;
  std::uint64_t max_download_bytes = std::uint64_t{512} << 20;  // 512 MiB

  // The defaults above, each replaced by its setting when that is a positive
  // whole number.
  static ExtractLimits from_env();
};

// Sees each entry's name as stored before it is written; false skips it.
using EntryFilter = std::function<bool(std::string_view name, bool is_folder)>;

struct ExtractCounts {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
};

struct ExtractError {
  enum class Kind {
    Open,    // the archive cannot be opened: the reader's text
    Entry,   // an entry cannot be read (damaged, encrypted): the reader's text; or its size is not the declared one
    Unsafe,  // "Unsafe entry in archive: <name>"
    Create,  // "Failed to create file: <path> (<why>)"
    Limit,   // "Archive exceeds the limit of <n> bytes ..." (one of the bounds)
  } kind;
  std::string message;
};

// `target` must exist. Entries written before an error stay.
std::expected<ExtractCounts, ExtractError> extract_zip(const ZipSource& source, const std::filesystem::path& target,
                                                       const EntryFilter& filter = {},
                                                       const ExtractLimits& limits = ExtractLimits::from_env());

// The content of every file entry `wanted` accepts (called with the stored
// name and false), by name, read into memory within the same bounds as an
// extraction: each entry, the whole and the expansion ratio, counted as the
// bytes arrive. Of two entries with one name, the first counts.
std::expected<std::map<std::string, std::string>, ExtractError> read_zip_entries(
    const ZipSource& source, const EntryFilter& wanted, const ExtractLimits& limits);

// A stored name that may be joined under a folder: relative, not empty, no
// ".." step, no NUL.
bool is_safe_entry_name(std::string_view name);

}  // namespace vq_infra::archive
