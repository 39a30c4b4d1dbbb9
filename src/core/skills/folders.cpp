#include "core/skills/folders.h"

#include "infra/text/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vq_core::skills {

namespace fs = std::filesystem;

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

std::error_code copy_skill_folder(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return ec;
  fs::directory_iterator it(source, ec);
  if (ec) return ec;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return ec;
    const fs::path to = target / it->path().filename();
    const auto status = it->symlink_status(ec);
    if (ec) return ec;
    if (fs::is_directory(status)) {
      if (auto failed = copy_skill_folder(it->path(), to)) return failed;
      continue;
    }
    // A link is copied by content; a link to a folder fails here, as it should.
    fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
    if (ec) return ec;
  }
  return ec;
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
