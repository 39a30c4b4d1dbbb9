/*
 * Finds skill folders, copies them and reads their files. list_skill_folders uses the standard
 * library directly. entry_names, the copy and the Beneath reads resolve names beneath an opened
 * root instead. copy_folder walks the source depth first through entry_names and lstat, creating
 * folders in the target and copying files one at a time. read_text_file is read_file_bytes
 * followed by a UTF-8 check.
 */
#include "core/skills/folders.h"

#include "infra/fs/beneath.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "infra/text/utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace vq_core::skills {

namespace fs = std::filesystem;
constexpr const char* kTarget = "vq_core::skills::folders";

// An unset variable and one whose bytes are not UTF-8 both give nothing, so a caller never gets a
// path built from undecodable text.
std::optional<fs::path> env_skills_path() {
  const char* value = vq_infra::process::env_setting("SKILLS_PATH");
  if (value == nullptr || !vq_infra::text::is_valid_utf8(value)) return std::nullopt;
  return fs::path(value);
}

std::vector<fs::path> list_skill_folders(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return found;
  // An error while advancing ends the listing and keeps the folders found so far. An entry whose
  // checks fail is treated as not a skill folder.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const fs::path& path = it->path();
    if (!fs::is_directory(path, entry_ec)) continue;
    if (!fs::exists(path / "SKILL.md", entry_ec)) continue;
    found.push_back(path);
  }
  // Sorting by the bare folder name as raw bytes makes the result independent of the order in
  // which the file system lists entries.
  std::ranges::sort(found, [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return found;
}

using vq_infra::fs::Beneath;

std::expected<std::vector<std::string>, std::error_code> entry_names(const Beneath& root, const fs::path& rel) {
  auto folder = root.open(rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!folder) return std::unexpected(folder.error());
  DIR* dir = ::fdopendir(folder->get());
  if (dir == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  (void)folder->release();  // the listing owns it now
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

namespace {

// Whether copying failed because the entry is a link that leads out of the
// source folder (or nowhere): such an entry names a file of this machine, not
// of the skill, and is left out.
bool leads_out(const std::error_code& ec) {
  return ec == std::errc::cross_device_link || ec == std::errc::no_such_file_or_directory ||
         ec == std::errc::too_many_symbolic_link_levels;
}

std::error_code copy_folder(const Beneath& from, const Beneath& to, const fs::path& rel) {
  if (auto ec = to.create_directories(rel)) return ec;
  auto names = entry_names(from, rel);
  if (!names) return names.error();
  // Sorted names make the copy order, and so which entry fails first, the same on every run.
  std::ranges::sort(*names);
  for (const std::string& name : *names) {
    const fs::path entry = rel / name;
    auto st = from.lstat(entry);
    if (!st) {
      if (st.error() == std::errc::no_such_file_or_directory) continue;  // gone since the listing
      return st.error();
    }
    // lstat does not follow links, so only a real folder recurses. A link to a folder is handed to
    // copy_file like any other entry.
    if (S_ISDIR(st->st_mode)) {
      if (auto failed = copy_folder(from, to, entry)) return failed;
      continue;
    }
    auto left_out = [&](std::string_view why) {
      VQ_WARN(kTarget, "Left out {}: {}", (from.real_root() / entry).string(), why);
    };
    // A FIFO, a device or a socket (or a link to one) has no content to copy;
    // opening a FIFO would wait for a writer.
    if (!S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode)) {
      left_out("not a regular file");
    } else if (auto ec = from.copy_file(entry, to, entry)) {
      // copy_file resolves a link inside the source view. When its error shows that the link led
      // out or nowhere, the entry only gets a warning. Any other error stops the copy and is
      // returned with what was copied so far.
      if (vq_infra::fs::is_not_a_file(ec)) left_out("not a regular file");
      else if (S_ISLNK(st->st_mode) && leads_out(ec)) left_out("a link that leads out of the skill folder");
      else return ec;
    }
  }
  return {};
}

}  // namespace

std::error_code copy_skill_folder(const fs::path& source, const Beneath& target) {
  // The source is opened as its own root so that links resolve beneath it. The copy starts at the
  // empty relative path, which is the root itself.
  auto from = Beneath::open_root(source);
  if (!from) return from.error();
  return copy_folder(*from, target, fs::path());
}

std::error_code copy_skill_folder(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // server-owned: the target is a folder the server chose (a staging folder of its own).
  fs::create_directories(target, ec);
  if (ec) return ec;
  auto to = Beneath::open_root(target);
  if (!to) return to.error();
  return copy_skill_folder(source, *to);
}

std::expected<std::string, std::string> read_file_bytes(const Beneath& root, const fs::path& rel) {
  auto bytes = root.read_file(rel);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

namespace {

std::expected<std::string, std::string> as_text(std::expected<std::string, std::string> bytes) {
  // An error passes through untouched. Only bytes that were read successfully are checked, so a
  // read failure keeps its own message.
  if (bytes && !vq_infra::text::is_valid_utf8(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace

std::expected<std::string, std::string> read_text_file(const Beneath& root, const fs::path& rel) {
  return as_text(read_file_bytes(root, rel));
}

std::expected<std::string, std::string> read_file_bytes(const fs::path& file) {
  auto bytes = vq_infra::fs::read_file_in_folder(file);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

std::expected<std::string, std::string> read_text_file(const fs::path& file) { return as_text(read_file_bytes(file)); }

}  // namespace vq_core::skills
