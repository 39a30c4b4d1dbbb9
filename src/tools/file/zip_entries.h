#pragma once
// Reads named members of a ZIP container (the office document formats).
#include <expected>
#include <functional>
#include <map>
#include <string>

namespace vq_tools::file {

// Every member whose name `wanted` accepts, by name. The error is libarchive's message.
std::expected<std::map<std::string, std::string>, std::string> read_zip_entries(
    const std::string& path, const std::function<bool(const std::string&)>& wanted);

}  // namespace vq_tools::file
