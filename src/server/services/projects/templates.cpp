#include "server/services/projects/templates.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "infra/archive/zip_extract.h"
#include "infra/async/blocking.h"
#include "infra/http_client/http_client.h"
#include "infra/log/log.h"
#include "infra/object_storage/object_storage.h"

namespace vq_server::services::projects {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vq_server::api::projects::templates";
constexpr const char* kBlankTemplateKey = "assets/templates/blank_project.zip";

std::string random_suffix() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{:016x}", engine());
}

// A folder of that prefix that did not exist before: two creations of one
// project never share it.
std::expected<Path, std::string> make_unique_folder(const Path& parent, const std::string& prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    Path candidate = parent / (prefix + "_" + random_suffix());
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) return candidate;
    if (ec) return std::unexpected(ec.message());
  }
  return std::unexpected(std::string("Failed to create a unique extraction folder"));
}

std::expected<void, std::string> move_entry(const Path& from, const Path& to);

// Moves everything in `from` into `to`: files replace files, folders merge.
std::expected<void, std::string> merge_folder(const Path& from, const Path& to) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto moved = move_entry(it->path(), to / it->path().filename()); !moved) return moved;
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> move_entry(const Path& from, const Path& to) {
  std::error_code ec;
  const auto source = fs::symlink_status(from, ec);
  const auto target = fs::symlink_status(to, ec);
  if (fs::is_directory(source) && fs::is_directory(target)) return merge_folder(from, to);
  if (fs::is_directory(source) && fs::exists(target)) {
    fs::remove(to, ec);
    if (ec) return std::unexpected(ec.message());
  }
  fs::rename(from, to, ec);
  if (ec == std::errc::cross_device_link) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", to.string(), ec.message()));
  return {};
}

void remove_extraction_leftovers(const Path& folder, const Path& archive) {
  std::error_code ec;
  if (!folder.empty()) fs::remove_all(folder, ec);
  fs::remove(archive, ec);
}

std::string project_name(const Path& project) { return project.filename().string(); }

}  // namespace

Outcome<void> download_template(std::string url, Path dest, std::chrono::milliseconds timeout) {
  VQ_INFO(kTarget, "Downloading template from: {}", url);
  vq_infra::http_client::Options options;
  options.total_timeout = timeout;
  auto client = vq_infra::http_client::HttpClient::create(options);
  if (!client) co_return std::unexpected(client.error().message);
  vq_infra::http_client::Request request;
  request.method = "GET";
  request.url = std::move(url);
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return std::unexpected(std::string("Failed to download template"));
  if (response->status() < 200 || response->status() > 299)
    co_return std::unexpected(fmt::format("Failed to download template: HTTP {} {}", response->status(),
                                          vq_infra::http_client::reason_phrase(response->status())));
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(dest.c_str(), "wb"), &std::fclose);
  if (!file) co_return std::unexpected(std::error_code(errno, std::generic_category()).message());
  while (true) {
    auto piece = co_await response->next_piece();
    if (!piece) co_return std::unexpected(std::string("Error reading chunk"));
    if (!*piece) break;
    if (std::fwrite((*piece)->data(), 1, (*piece)->size(), file.get()) != (*piece)->size())
      co_return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  if (std::fflush(file.get()) != 0)
    co_return std::unexpected(std::error_code(errno, std::generic_category()).message());
  file.reset();
  std::error_code ec;
  const auto size = fs::file_size(dest, ec);
  VQ_INFO(kTarget, "Template downloaded: {} ({} bytes)", dest.string(), ec ? 0 : size);
  co_return std::expected<void, std::string>{};
}

std::expected<std::uint64_t, std::string> unpack_template(const Path& archive, const Path& project, bool flatten) {
  const Path parent = project.parent_path();
  if (parent.empty() || project.filename().empty()) return std::unexpected(std::string("Project path has no parent"));
  auto folder = make_unique_folder(parent, (flatten ? "temp_blank_extract_" : "temp_extract_") + project_name(project));
  if (!folder) return std::unexpected(folder.error());
  auto outcome = [&]() -> std::expected<std::uint64_t, std::string> {
    vq_infra::archive::ZipSource source;
    source.file = archive;
    if (auto done = vq_infra::archive::extract_zip(source, *folder); !done) return std::unexpected(done.error());
    std::vector<Path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    Path source_folder = *folder;
    if (flatten && entries.size() == 1 && fs::is_directory(fs::symlink_status(entries.front(), ec))) {
      source_folder = entries.front();
      entries.clear();
      for (fs::directory_iterator it(source_folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
      if (ec) return std::unexpected(ec.message());
    }
    for (const Path& entry : entries) {
      if (auto moved = move_entry(entry, project / entry.filename()); !moved) return std::unexpected(moved.error());
    }
    VQ_INFO(kTarget, "{}{} items copied", flatten ? "Blank project template extracted: " : "Template extracted: ",
            entries.size());
    return entries.size();
  }();
  remove_extraction_leftovers(*folder, archive);
  return outcome;
}

Outcome<void> extract_template(Path archive, Path project) {
  auto work = [archive, project] { return unpack_template(archive, project, false); };
  auto done = co_await vq_infra::blocking(std::move(work));
  if (!done) {
    remove_extraction_leftovers({}, archive);
    co_return std::unexpected(fmt::format("Template extraction failed: {}", done.error()));
  }
  co_return std::expected<void, std::string>{};
}

Outcome<void> copy_blank_project_template(Path project) {
  const Path archive = project / "temp_blank_project.zip";
  const auto settings = vq_infra::object_storage::StorageSettings::from_env();
  if (auto got = co_await download_template(settings.public_object_url(kBlankTemplateKey), archive); !got)
    co_return std::unexpected(fmt::format("Failed to download blank_project.zip: {}", got.error()));
  auto work = [archive, project] { return unpack_template(archive, project, true); };
  auto done = co_await vq_infra::blocking(std::move(work));
  if (!done) {
    remove_extraction_leftovers({}, archive);
    co_return std::unexpected(fmt::format("Blank project template extraction failed: {}", done.error()));
  }
  VQ_INFO(kTarget, "Copied blank project template files to {}", project.string());
  co_return std::expected<void, std::string>{};
}

}  // namespace vq_server::services::projects
