#include "core/skills/folders.h"

#include "infra/fs/beneath.h"
#include "infra/log/log.h"
#include "infra/text/utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vq_core::skills {

namespace fs = std::filesystem;
constexpr const char* kTarget = "vq_core::skills::folders";

std::optional<fs::path> env_skills_path() {
  const char* value = std::getenv("SKILLS_PATH");
  if (value == nullptr || !vq_infra::text::is_valid_utf8(value)) return std::nullopt;
  return fs::path(value);
}

std::vector<fs::path> list_skill_folders(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return found;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const fs::path& path = it->path();
    if (!fs::is_directory(path, entry_ec)) continue;
    if (!fs::exists(path / "SKILL.md", entry_ec)) continue;
    found.push_back(path);
  }
  std::ranges::sort(found, [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return found;
}

namespace {

using vq_infra::fs::Beneath;

// The names in the folder `rel` beneath `root`, "." and ".." left out.
std::expected<std::vector<std::string>, std::error_code> names_in(const Beneath& root, const fs::path& rel) {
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
  std::ranges::sort(names);
  return names;
}

// Whether copying failed because the entry is a link that leads out of the
// source folder (or nowhere): such an entry names a file of this machine, not
// of the skill, and is left out.
bool leads_out(const std::error_code& ec) {
  return ec == std::errc::cross_device_link || ec == std::errc::no_such_file_or_directory ||
         ec == std::errc::too_many_symbolic_link_levels;
}

std::error_code copy_folder(const Beneath& from, const Beneath& to, const fs::path& rel) {
  if (auto ec = to.create_directories(rel)) return ec;
  auto names = names_in(from, rel);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const fs::path entry = rel / name;
    auto st = from.lstat(entry);
    if (!st) {
      if (st.error() == std::errc::no_such_file_or_directory) continue;  // gone since the listing
      return st.error();
    }
    if (S_ISDIR(st->st_mode)) {
      if (auto failed = copy_folder(from, to, entry)) return failed;
      continue;
    }
    if (auto ec = from.copy_file(entry, to, entry)) {
      if (!S_ISLNK(st->st_mode) || !leads_out(ec)) return ec;
      VQ_WARN(kTarget, "Left out {}: a link that leads out of the skill folder", (from.real_root() / entry).string());
    }
  }
  return {};
}

}  // namespace

std::error_code copy_skill_folder(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // The target is a folder the server chose (a staging folder of its own).
  fs::create_directories(target, ec);
  if (ec) return ec;
  auto from = Beneath::open_root(source);
  if (!from) return from.error();
  auto to = Beneath::open_root(target);
  if (!to) return to.error();
  return copy_folder(*from, *to, fs::path());
}

std::expected<std::string, std::string> read_file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return std::move(bytes).str();
}

std::expected<std::string, std::string> read_text_file(const fs::path& file) {
  auto bytes = read_file_bytes(file);
  if (bytes && !vq_infra::text::is_valid_utf8(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace vq_core::skills
