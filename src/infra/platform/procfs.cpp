/*
 * Reads process facts directly from /proc files: the pid list from numeric directory names, the
 * working folder from the cwd link, the arguments from the NUL-separated cmdline, and the stat
 * fields from the first line of stat. When an entry has gone or cannot be read, each reader
 * returns an empty or absent value instead of failing.
 */
#include "infra/platform/procfs.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vq_infra::platform::procfs {
namespace {

namespace fs = std::filesystem;

fs::path entry(pid_t pid, const char* name) { return fs::path("/proc") / std::to_string(pid) / name; }

}  // namespace

std::vector<pid_t> process_ids() {
  std::vector<pid_t> ids;
  std::error_code ec;
  // With an error_code and no throwing, an unreadable /proc gives an empty list.
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    pid_t pid = 0;
    // Only names that are wholly a positive number count; names such as "self" fail either the
    // parse or the end check.
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err == std::errc() && end == name.data() + name.size() && pid > 0) ids.push_back(pid);
  }
  return ids;
}

std::optional<fs::path> working_folder(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink(entry(pid, "cwd"), ec);
  if (ec) return std::nullopt;
  return target;
}

std::vector<std::string> arguments(pid_t pid) {
  std::ifstream in(entry(pid, "cmdline"), std::ios::binary);
  std::string raw;
  try {
    // The stream buffer throws when the process ends between the open and
    // the read (ESRCH); that process simply has no arguments left to show.
    raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
  std::vector<std::string> args;
  // Each argument ends with a NUL, and the last one's NUL ends the loop without adding an empty
  // string; for example, "ls\0-l\0" gives {"ls", "-l"}.
  for (std::size_t start = 0; start < raw.size();) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<std::string> stat_fields(pid_t pid) {
  const std::string line = first_line(pid, "stat");
  // The last ")" ends the command name, because the name itself may hold ")"; the rest of the line
  // is then split on whitespace.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  std::istringstream words(line.substr(close + 1));
  for (std::string word; words >> word;) fields.push_back(std::move(word));
  return fields;
}

// Gives an empty string when the file cannot be opened or is empty.
std::string first_line(pid_t pid, const char* name) {
  std::ifstream in(entry(pid, name));
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace vq_infra::platform::procfs
