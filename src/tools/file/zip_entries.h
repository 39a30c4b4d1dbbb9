#pragma once
// Reads named members of a ZIP container (the office document formats).
#include <expected>
#include <functional>
#include <map>
#include <string>

#include "infra/archive/zip_extract.h"

namespace vq_tools::file {

// The bounds for a document read into memory: the archive settings, each
// entry held to at most 128 MiB and the whole to 256 MiB. The readers keep
// every part they take in memory and parse it there, so the on-disk bounds
// (1 GiB an entry, 2 GiB in all) would let one small document take gigabytes;
// the text of a real document's parts is far below these.
vq_infra::archive::ExtractLimits document_limits();

// Every member whose name `wanted` accepts, by name. The error is libarchive's
// message, or which bound the archive passed.
std::expected<std::map<std::string, std::string>, std::string> read_zip_entries(
    const std::string& path, const std::function<bool(const std::string&)>& wanted,
    const vq_infra::archive::ExtractLimits& limits = document_limits());

}  // namespace vq_tools::file
