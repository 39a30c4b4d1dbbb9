#pragma once
// The global skills every project carries: one ZIP archive per platform in
// the product's object storage, unpacked into a project's
// `.velquin/.skills/global`, where the skill registry reads them.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vq_core::skills {

// "Windows" when VELQUIN_LOCAL_MODE is "true" in any letter case, else "sandbox".
std::string global_skill_platform();

// "skills/_global_bundle.zip" for "sandbox", else "skills/_global_<platform>_bundle.zip".
std::string global_bundle_key(std::string_view platform);

// Blocking. Writes the archive's files into `folder` (which exists) and gives
// the names of the skills written (the first path component of entries inside
// a folder), sorted. Folder entries are skipped; links, absolute names and ".."
// steps are refused and stop the extraction.
std::expected<std::vector<std::string>, std::string> extract_global_bundle(std::string_view bytes,
                                                                           const std::filesystem::path& folder,
                                                                           std::string_view key,
                                                                           std::string_view platform);

// Creates `folder`, fetches the platform's bundle and extracts it on the
// blocking pool.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> download_global_skills(
    std::filesystem::path folder, std::string platform);

}  // namespace vq_core::skills
