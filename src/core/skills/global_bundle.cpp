/*
 * Picks the global skills archive for a platform, downloads it from object storage and unpacks it
 * into a folder. download_global_skills derives the key with global_bundle_key, fetches the bytes
 * asynchronously and then runs extract_global_bundle on the blocking pool. The extractor's filter
 * decides which entries are written and also records the skill names it reports back.
 */
#include "core/skills/global_bundle.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "infra/archive/zip_extract.h"
#include "infra/async/blocking.h"
#include "infra/log/log.h"
#include "infra/object_storage/object_storage.h"
#include "infra/process/secret_settings.h"
#include "infra/text/debug_form.h"

namespace vq_core::skills {

namespace {
constexpr const char* kTarget = "vq_core::context::cos_skill_storage";
constexpr const char* kKeyPrefix = "skills";
}  // namespace

std::string global_skill_platform() {
  const char* mode = vq_infra::process::env_setting("VELQUIN_LOCAL_MODE");
  std::string value = mode ? mode : "";
  // The value is lower-cased first, so "TRUE" or "True" also select Windows. An unset variable
  // becomes empty and selects sandbox.
  std::ranges::transform(value, value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "true" ? "Windows" : "sandbox";
}

std::string global_bundle_key(std::string_view platform) {
  // Only the sandbox bundle keeps the plain key. For example, "Windows" gives
  // "skills/_global_Windows_bundle.zip".
  if (platform == "sandbox") return fmt::format("{}/_global_bundle.zip", kKeyPrefix);
  return fmt::format("{}/_global_{}_bundle.zip", kKeyPrefix, platform);
}

std::expected<std::vector<std::string>, std::string> extract_global_bundle(std::string_view bytes,
                                                                           const std::filesystem::path& folder,
                                                                           std::string_view key,
                                                                           std::string_view platform) {
  // An empty body is no archive at all; the reader would take it as an empty one.
  if (bytes.empty()) return std::unexpected(std::string("Failed to open global skills zip archive"));
  std::set<std::string> names;
  // Returning false skips folder entries, and every file is written. Only a name containing a
  // slash adds a skill: "pdf/SKILL.md" adds "pdf", while a top-level "README.md" is still
  // extracted but names no skill.
  auto filter = [&names](std::string_view name, bool is_folder) {
    if (is_folder) return false;
    if (auto slash = name.find('/'); slash != std::string_view::npos) names.emplace(name.substr(0, slash));
    return true;
  };
  vq_infra::archive::ZipSource source;
  source.bytes = bytes;
  auto done = vq_infra::archive::extract_zip(source, folder, filter);
  if (!done) {
    // Only an archive that cannot be opened at all gets the outer text; its
    // reason stays in the log. Every later failure is the reader's or the
    // writer's own.
    if (done.error().kind != vq_infra::archive::ExtractError::Kind::Open) return std::unexpected(done.error().message);
    VQ_WARN(kTarget, "Global skills archive {} cannot be opened: {}", key, done.error().message);
    return std::unexpected(std::string("Failed to open global skills zip archive"));
  }
  // The set has already removed duplicates and ordered the names, so the vector is sorted and
  // unique.
  std::vector<std::string> sorted(names.begin(), names.end());
  VQ_INFO(kTarget, "Downloaded from zip ({}), extracted {} global skills (platform={}) -> {}: {}", key,
          sorted.size(), platform, folder.string(), vq_infra::text::debug_list(sorted));
  return sorted;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> download_global_skills(
    std::filesystem::path folder, std::string platform) {
  const std::string key = global_bundle_key(platform);
  std::error_code ec;
  // The caller made the folder beneath its project and names where it really is.
  std::filesystem::create_directories(folder, ec);
  if (ec) co_return std::unexpected(ec.message());
  auto body = co_await vq_infra::object_storage::get_object(vq_infra::object_storage::StorageSettings::from_env(), key);
  // The storage error itself is dropped; the message names only the key that failed.
  if (!body) co_return std::unexpected(fmt::format("Failed to download global skills bundle: {}", key));
  // The bytes are moved into the task and the other values are copied, so the task owns everything
  // it reads while it runs on the blocking pool.
  auto work = [bytes = std::move(*body), folder, key, platform] {
    return extract_global_bundle(bytes, folder, key, platform);
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

}  // namespace vq_core::skills
