#pragma once
// Finds a program the way a shell would: a name with a '/' is taken as a
// path, any other name is looked up in each absolute folder of PATH in order
// (empty and relative entries, which would mean the server's current folder,
// are skipped).
#include <filesystem>
#include <optional>
#include <string_view>

namespace vq_infra::process {

// `path_value` is the PATH to search; without it, the server's own PATH.
// Gives the first executable regular file found.
std::optional<std::filesystem::path> which(std::string_view program,
                                           std::optional<std::string_view> path_value = std::nullopt);

}  // namespace vq_infra::process
