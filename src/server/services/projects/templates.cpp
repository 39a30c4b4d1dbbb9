/*
 * Fills a project folder from ZIP templates. download_template streams an HTTP body into a newly
 * created archive file and stops at a byte limit. unpack_template extracts that archive into a
 * uniquely named folder beside the project, then moves every entry into the project through folder
 * handles opened beneath their roots, and finally removes the temporary folder and the archive
 * whatever the outcome. extract_template and copy_blank_project_template run that blocking step
 * through vq_infra::blocking and turn its text error into a TemplateError. The blank variant first
 * downloads its archive from object storage into the project itself and flattens a single
 * top-level folder.
 */
#include "server/services/projects/templates.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

#include "infra/archive/zip_extract.h"
#include "infra/async/blocking.h"
#include "infra/fs/beneath.h"
#include "infra/fs/unique_fd.h"
#include "infra/http_client/http_client.h"
#include "infra/log/log.h"
#include "infra/object_storage/object_storage.h"
#include "server/services/files/dir_reader.h"

namespace vq_server::services::projects {

namespace fs = std::filesystem;
namespace files = vq_server::services::files;
using vq_infra::fs::Beneath;

namespace {

constexpr const char* kTarget = "vq_server::api::projects::templates";
// Object key of the blank template, turned into a URL by StorageSettings::public_object_url.
constexpr const char* kBlankTemplateKey = "assets/templates/blank_project.zip";

std::string random_suffix() {
  // One engine per thread, seeded once, so concurrent requests never share or lock a generator.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  // Zero-padded to 16 lowercase hex digits, so a value of 42 gives "000000000000002a" and every
  // suffix has the same length.
  return fmt::format("{:016x}", engine());
}

std::string os_text(std::error_code ec) { return ec.message(); }

// A folder of that prefix that did not exist before: two creations of one
// project never share it. The projects base is the server's own folder and
// the name is the server's: mkdir never follows a link standing there.
std::expected<Path, std::string> make_unique_folder(const Path& parent, const std::string& prefix,
                                                    const std::string& name) {
  // create_directory returns false with no error when the name is already taken, so a collision
  // just tries a fresh suffix; any real error ends the search at once, and 16 taken names in a row
  // give up.
  for (int attempt = 0; attempt < 16; ++attempt) {
    Path candidate = parent / vq_infra::fs::bounded_name(prefix, name, "_" + random_suffix());
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) return candidate;
    if (ec) return std::unexpected(ec.message());
  }
  return std::unexpected(std::string("Failed to create a unique extraction folder"));
}

// Returns every name the reader yields for the folder `rel` beneath `root`, opened as a directory
// so a non-folder fails at open.
std::expected<std::vector<std::string>, std::string> list_names(const Beneath& root, const Path& rel) {
  auto fd = root.open(rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(os_text(fd.error()));
  files::DirReader dir(std::move(*fd));
  if (!dir.is_open()) return std::unexpected(os_text(std::error_code(dir.error(), std::generic_category())));
  std::vector<std::string> names;
  while (auto entry = dir.next()) names.emplace_back(entry->name);
  // next() ends both at the end and on a read error, so the error is checked only after the loop.
  if (dir.error() != 0) return std::unexpected(os_text(std::error_code(dir.error(), std::generic_category())));
  return names;
}

// Moves `from` (beneath the extraction folder) to `to` (beneath the
// project): files replace files and links (a link is replaced itself, never
// written through), folders merge with folders. Across file systems the
// content is copied instead.
std::expected<void, std::string> move_entry(const Beneath& extracted, const Path& from, const Beneath& project,
                                            const Path& to) {
  // Every failure names the destination as a full path under the project's real root, followed by
  // the system's text.
  auto failed = [&](std::error_code ec) {
    return std::unexpected(fmt::format("{}: {}", (project.real_root() / to).string(), ec.message()));
  };
  auto source = extracted.lstat(from);
  if (!source) return failed(source.error());
  auto target = project.lstat(to);
  // A missing destination is the normal case for a new entry; any other lstat failure stops the
  // move.
  if (!target && target.error() != std::errc::no_such_file_or_directory) return failed(target.error());
  const bool folder = S_ISDIR(source->st_mode);
  const bool target_folder = target && S_ISDIR(target->st_mode);
  // Folder onto folder merges: each child is moved in turn, and nothing already at `to` is
  // removed.
  if (folder && target_folder) {
    auto names = list_names(extracted, from);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names)
      if (auto moved = move_entry(extracted, from / name, project, to / name); !moved) return moved;
    return {};
  }
  // A folder replacing a file or link: the old name is removed first so the rename can place the
  // folder there.
  if (folder && target) {
    if (auto ec = project.remove_file(to)) return failed(ec);
  }
  // A file never replaces a folder, so existing folder content is not lost; the move fails with
  // "Is a directory".
  if (!folder && target_folder) return failed(std::make_error_code(std::errc::is_a_directory));
  auto ec = extracted.rename(from, project, to, true);
  // On one file system a single rename settles it, success or failure; only a cross-device error
  // falls through to copying.
  if (ec != std::errc::cross_device_link) {
    if (ec) return failed(ec);
    return {};
  }
  if (!folder) {
    if (auto copied = extracted.copy_file(from, project, to)) return failed(copied);
    return {};
  }
  // An existing folder is accepted here, then each child is moved recursively, which again copies
  // across devices.
  if (auto made = project.make_directory(to); made && made != std::errc::file_exists) return failed(made);
  auto names = list_names(extracted, from);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names)
    if (auto moved = move_entry(extracted, from / name, project, to / name); !moved) return moved;
  return {};
}

// The folder and the archive go, whatever the outcome; each name is removed
// itself, a link in its place never followed.
void remove_extraction_leftovers(const Path& folder, const Path& archive) {
  // An empty folder means only the archive is left to remove, as the callers' fallback cleanup
  // passes. Removal failures are ignored.
  if (!folder.empty())
    if (auto parent = Beneath::open_root(folder.parent_path())) (void)parent->remove_tree(folder.filename());
  if (auto parent = Beneath::open_root(archive.parent_path())) (void)parent->remove_file(archive.filename());
}

// The project's last component becomes part of the temporary folder's name.
std::string project_name(const Path& project) { return project.filename().string(); }

TemplateError os_error(std::error_code ec) { return {ec.message(), {}}; }

}  // namespace

Outcome<void> download_template(std::string url, Path dest, std::chrono::milliseconds timeout) {
  VQ_INFO(kTarget, "Downloading template from: {}", url);
  // Limits are read from the environment on each call, so a changed setting applies to the next
  // download.
  const auto limits = vq_infra::archive::ExtractLimits::from_env();
  vq_infra::http_client::Options options;
  // The timeout covers the whole request, body included, not just the connection.
  options.total_timeout = timeout;
  auto client = vq_infra::http_client::HttpClient::create(options);
  if (!client) co_return std::unexpected(TemplateError{client.error().message, {}});
  vq_infra::http_client::Request request;
  request.method = "GET";
  request.url = std::move(url);
  auto response = co_await (*client)->send(std::move(request));
  // The transport's own text goes into `cause`, so answers carry only the fixed message.
  if (!response) co_return std::unexpected(TemplateError{"Failed to download template", response.error().message});
  // A non-2xx status ends the download before anything is created on disk.
  if (response->status() < 200 || response->status() > 299)
    co_return std::unexpected(TemplateError{fmt::format("Failed to download template: HTTP {} {}", response->status(),
                                                        vq_infra::http_client::reason_phrase(response->status())),
                                            {}});
  // The archive is a new file beneath its folder: whatever stands at its name
  // (a leftover, or a link planted by a repository) is removed itself, and
  // the exclusive create follows no link.
  auto folder = Beneath::open_root(dest.parent_path());
  if (!folder) co_return std::unexpected(os_error(folder.error()));
  const Path name = dest.filename();
  if (auto ec = folder->remove_file(name); ec && ec != std::errc::no_such_file_or_directory)
    co_return std::unexpected(os_error(ec));
  // O_EXCL fails if anything reappeared at the name after the removal above.
  auto file = folder->open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!file) co_return std::unexpected(os_error(file.error()));
  // Closes the descriptor first, then removes the partial file, so a failed download leaves
  // nothing behind.
  auto discard = [&](TemplateError error) {
    file->reset();
    (void)folder->remove_file(name);
    return std::unexpected(std::move(error));
  };
  std::uint64_t written = 0;
  while (true) {
    auto piece = co_await response->next_piece();
    if (!piece) co_return discard({"Error reading chunk", piece.error().message});
    // An empty piece marks the end of the body.
    if (!*piece) break;
    const std::string_view bytes(**piece);
    written += bytes.size();
    // The running total is checked before writing. With a limit of 100 and pieces of 60 and 50,
    // the second piece is refused at 110; the 60 bytes already written are then removed.
    if (written > limits.max_download_bytes)
      co_return discard({fmt::format("Template download exceeds the limit of {} bytes", limits.max_download_bytes), {}});
    // write may accept only part of the buffer or be interrupted, so it loops until every byte is
    // written and retries on EINTR.
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(file->get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) co_return discard(os_error(std::error_code(errno, std::generic_category())));
      done += static_cast<std::size_t>(n);
    }
  }
  // release() hands the descriptor over so it is closed exactly once, and a close error still
  // discards the file.
  if (::close(file->release()) != 0) co_return discard(os_error(std::error_code(errno, std::generic_category())));
  VQ_INFO(kTarget, "Template downloaded: {} ({} bytes)", dest.string(), written);
  co_return std::expected<void, TemplateError>{};
}

std::expected<std::uint64_t, std::string> unpack_template(const Path& archive, const Path& project, bool flatten) {
  const Path parent = project.parent_path();
  // The temporary folder is made in the parent, so a project path without a parent or name is
  // refused.
  if (parent.empty() || project.filename().empty()) return std::unexpected(std::string("Project path has no parent"));
  auto folder = make_unique_folder(parent, flatten ? "temp_blank_extract_" : "temp_extract_", project_name(project));
  if (!folder) return std::unexpected(folder.error());
  // The work runs as a lambda so that the cleanup below runs on every path once the temporary
  // folder exists.
  auto outcome = [&]() -> std::expected<std::uint64_t, std::string> {
    // The archive is the file this server just created; a link swapped in
    // for it is not read.
    vq_infra::fs::UniqueFd bytes(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!bytes) return std::unexpected(os_text(std::error_code(errno, std::generic_category())));
    vq_infra::archive::ZipSource source;
    source.fd = bytes.get();
    if (auto done = vq_infra::archive::extract_zip(source, *folder); !done) return std::unexpected(done.error().message);
    auto extracted = Beneath::open_root(*folder);
    if (!extracted) return std::unexpected(os_text(extracted.error()));
    // The project folder is opened from the base without following a link.
    auto base = Beneath::open_root(parent);
    if (!base) return std::unexpected(os_text(base.error()));
    // Opens the project's name inside the base handle, so every move below targets names beneath
    // that handle.
    auto target = base->open_folder(project.filename());
    if (!target) return std::unexpected(fmt::format("{}: {}", project.string(), os_text(target.error())));
    auto entries = list_names(*extracted, {});
    if (!entries) return std::unexpected(entries.error());
    Path source_folder;
    // Flattening applies only when the archive's sole top-level entry is a folder. For an archive
    // holding only "blank_project/src", "src" lands directly in the project.
    if (flatten && entries->size() == 1) {
      auto st = extracted->lstat(entries->front());
      if (st && S_ISDIR(st->st_mode)) {
        source_folder = entries->front();
        entries = list_names(*extracted, source_folder);
        if (!entries) return std::unexpected(entries.error());
      }
    }
    // The first failed move stops the loop; anything not yet moved is removed with the temporary
    // folder.
    for (const auto& entry : *entries) {
      if (auto moved = move_entry(*extracted, source_folder / entry, *target, entry); !moved)
        return std::unexpected(moved.error());
    }
    VQ_INFO(kTarget, "{}{} items copied", flatten ? "Blank project template extracted: " : "Template extracted: ",
            entries->size());
    // The count is of top-level entries moved, after flattening, not of files.
    return entries->size();
  }();
  remove_extraction_leftovers(*folder, archive);
  return outcome;
}

Outcome<void> extract_template(Path archive, Path project) {
  // The paths are captured by value because the work runs on another thread after this frame
  // suspends.
  auto work = [archive, project] { return unpack_template(archive, project, false); };
  auto done = co_await vq_infra::blocking(std::move(work));
  if (!done) {
    // Removes the archive again for the case where unpack_template failed before its own cleanup
    // could run.
    remove_extraction_leftovers({}, archive);
    co_return std::unexpected(TemplateError{"Template extraction failed", done.error()});
  }
  co_return std::expected<void, TemplateError>{};
}

Outcome<void> copy_blank_project_template(Path project) {
  // The archive sits inside the project itself; it is extracted to the sibling folder, so it never
  // appears among the moved entries.
  const Path archive = project / "temp_blank_project.zip";
  const auto settings = vq_infra::object_storage::StorageSettings::from_env();
  // The download's full message, including its cause, becomes this error's cause.
  if (auto got = co_await download_template(settings.public_object_url(kBlankTemplateKey), archive); !got)
    co_return std::unexpected(TemplateError{"Failed to download blank_project.zip", got.error().long_form()});
  auto work = [archive, project] { return unpack_template(archive, project, true); };
  auto done = co_await vq_infra::blocking(std::move(work));
  if (!done) {
    remove_extraction_leftovers({}, archive);
    co_return std::unexpected(TemplateError{"Blank project template extraction failed", done.error()});
  }
  VQ_INFO(kTarget, "Copied blank project template files to {}", project.string());
  co_return std::expected<void, TemplateError>{};
}

}  // namespace vq_server::services::projects
