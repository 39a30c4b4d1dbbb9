/*
 * Reads chosen members of a ZIP file into memory under bounds sized for documents. document_limits
 * starts from the environment's archive settings and can only lower them. read_zip_entries wraps
 * the archive reader, adapting the name filter and reducing its error to the message text.
 */
#include "tools/file/zip_entries.h"

#include <algorithm>

namespace vq_tools::file {

namespace {
constexpr std::uint64_t kMaxDocumentEntryBytes = std::uint64_t{128} << 20;
constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{256} << 20;
}  // namespace

vq_infra::archive::ExtractLimits document_limits() {
  auto limits = vq_infra::archive::ExtractLimits::from_env();
  // std::min keeps a lower setting from the environment; only larger settings are capped.
  limits.max_entry_bytes = std::min(limits.max_entry_bytes, kMaxDocumentEntryBytes);
  limits.max_total_bytes = std::min(limits.max_total_bytes, kMaxDocumentBytes);
  return limits;
}

std::expected<std::map<std::string, std::string>, std::string> read_zip_entries(
    const std::string& path, const std::function<bool(const std::string&)>& wanted,
    const vq_infra::archive::ExtractLimits& limits) {
  auto read = vq_infra::archive::read_zip_entries(
      {.file = path}, [&wanted](std::string_view name, bool) { return wanted(std::string(name)); }, limits);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace vq_tools::file
