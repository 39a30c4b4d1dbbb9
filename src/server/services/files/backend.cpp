#include "server/services/files/backend.h"

#include <algorithm>
#include <cstdlib>

#include "infra/async/blocking.h"
#include "infra/log/log.h"
#include "infra/process/run.h"
#include "infra/text/utf8.h"
#include "server/services/files/dir_reader.h"

namespace vq_server::services::files {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vq_server::services::files::backend";
constexpr std::size_t kMaxListingOutput = std::size_t{1} << 30;

enum class Kind { Files, Directories };

bool excluded_folder(std::string_view name) {
  const auto& list = listing_exclusions();
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Fills a node from a path relative to the listed folder.
LazyFileTreeNode make_node(const fs::path& folder, std::string relative, Kind kind, bool include_metadata) {
  LazyFileTreeNode node;
  const fs::path full = folder / relative;
  node.name = last_name(full).value_or("");
  node.path = vq_infra::text::utf8_lossy(relative);
  std::replace(node.path.begin(), node.path.end(), '\\', '/');
  node.id = node.path;
  node.is_directory = kind == Kind::Directories;
  node.is_hidden = node.name.starts_with('.');
  if (node.is_directory) node.has_children = true;
  if (include_metadata) {
    struct stat st;
    if (::stat(full.c_str(), &st) == 0) {
      node.last_modified = rfc3339_utc(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
      node.size = node.is_directory ? 0 : static_cast<std::uint64_t>(st.st_size);
    }
  }
  return node;
}

std::string walk_error(const std::string& path, int error) {
  return "IO error for operation on " + path + ": " + os_error_text(error);
}

struct Walk {
  const fs::path& root;
  Kind kind;
  bool include_hidden;
  bool include_metadata;
  std::vector<LazyFileTreeNode> nodes;

  // Depth first, a folder's own node before its contents; the first error ends it.
  std::optional<std::string> level(DirReader& dir, const std::string& prefix) {
    while (auto entry = dir.next()) {
      const std::string raw(entry->name);
      bool is_dir = entry->d_type == DT_DIR;
      bool is_link = entry->d_type == DT_LNK;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        if (!dir.stat_entry(raw, st)) return walk_error((root / prefix / raw).string(), errno);
        is_dir = S_ISDIR(st.st_mode);
        is_link = S_ISLNK(st.st_mode);
      }
      const std::string name = vq_infra::text::utf8_lossy(raw);
      if (!include_hidden && name.starts_with('.')) continue;
      if (is_dir && excluded_folder(name)) continue;
      const std::string relative = prefix.empty() ? raw : prefix + "/" + raw;
      if (is_dir) {
        if (kind == Kind::Directories) nodes.push_back(make_node(root, relative, kind, include_metadata));
        DirReader child(dir, raw);
        if (!child.is_open()) return walk_error((root / relative).string(), child.error());
        if (auto error = level(child, relative)) return error;
      } else if (!is_link && kind == Kind::Files) {
        nodes.push_back(make_node(root, relative, kind, include_metadata));
      }
    }
    if (dir.error() != 0) return walk_error((root / prefix).string(), dir.error());
    return std::nullopt;
  }
};

NodeList walk_listing(const fs::path& folder, Kind kind, bool include_hidden, bool include_metadata) {
  Walk walk{folder, kind, include_hidden, include_metadata, {}};
  DirReader dir(folder.string());
  if (!dir.is_open())
    return std::unexpected(FileError{500, "Failed to walk directory: " + walk_error(folder.string(), dir.error())});
  if (kind == Kind::Directories) {
    LazyFileTreeNode self = make_node(folder, "", kind, include_metadata);
    self.name = last_name(folder).value_or("");
    walk.nodes.push_back(std::move(self));
  }
  if (auto error = walk.level(dir, "")) return std::unexpected(FileError{500, "Failed to walk directory: " + *error});
  return std::move(walk.nodes);
}

asio::awaitable<NodeList> library_listing(fs::path folder, Kind kind, bool include_hidden, bool include_metadata) {
  auto work = [folder = std::move(folder), kind, include_hidden, include_metadata] {
    return walk_listing(folder, kind, include_hidden, include_metadata);
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

asio::awaitable<NodeList> fd_listing(fs::path folder, Kind kind, bool include_hidden, bool include_metadata) {
  std::vector<std::string> argv{"fd", "-t", kind == Kind::Files ? "f" : "d"};
  for (const auto& name : listing_exclusions()) {
    argv.push_back("-E");
    argv.push_back(name);
  }
  if (include_hidden) argv.push_back("-H");
  vq_infra::process::RunOptions options;
  options.cwd = folder;
  options.max_output_bytes = kMaxListingOutput;
  auto ran = co_await vq_infra::process::run(std::move(argv), std::move(options));
  if (!ran) {
    std::string text = "Failed to run fd: " + ran.error().message;
    if (kind == Kind::Files) text += ". Install: https://github.com/sharkdp/fd";
    co_return std::unexpected(FileError{500, std::move(text)});
  }
  if (!ran->status.success())
    co_return std::unexpected(
        FileError{500, "fd command failed: " + vq_infra::text::utf8_lossy(ran->stderr_.text())});
  auto work = [folder = std::move(folder), out = ran->stdout_.text(), kind, include_metadata]() -> NodeList {
    const std::string text = vq_infra::text::utf8_lossy(out);
    std::vector<LazyFileTreeNode> nodes;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      nodes.push_back(make_node(folder, std::string(line), kind, include_metadata));
      start = end + 1;
    }
    return nodes;
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

}  // namespace

const std::vector<std::string>& listing_exclusions() {
  static const std::vector<std::string> names{"node_modules", ".git",     "__pycache__", ".pytest_cache", ".vscode",
                                              ".idea",        ".next",    "dist",        "build",         "coverage",
                                              ".nyc_output",  "logs",     "logs1",       "temp",          "tmp"};
  return names;
}

asio::awaitable<NodeList> BinaryFilesBackend::get_files(fs::path folder, bool include_hidden, bool include_metadata) {
  VQ_DEBUG(kTarget, "[BinaryFilesBackend] get_files: path={}", folder.string());
  co_return co_await fd_listing(std::move(folder), Kind::Files, include_hidden, include_metadata);
}

asio::awaitable<NodeList> BinaryFilesBackend::get_directories(fs::path folder, bool include_hidden,
                                                              bool include_metadata) {
  VQ_DEBUG(kTarget, "[BinaryFilesBackend] get_directories: path={}", folder.string());
  co_return co_await fd_listing(std::move(folder), Kind::Directories, include_hidden, include_metadata);
}

asio::awaitable<NodeList> LibraryFilesBackend::get_files(fs::path folder, bool include_hidden, bool include_metadata) {
  VQ_DEBUG(kTarget, "[LibraryFilesBackend] get_files: path={}", folder.string());
  co_return co_await library_listing(std::move(folder), Kind::Files, include_hidden, include_metadata);
}

asio::awaitable<NodeList> LibraryFilesBackend::get_directories(fs::path folder, bool include_hidden,
                                                               bool include_metadata) {
  VQ_DEBUG(kTarget, "[LibraryFilesBackend] get_directories: path={}", folder.string());
  co_return co_await library_listing(std::move(folder), Kind::Directories, include_hidden, include_metadata);
}

asio::awaitable<std::unique_ptr<FilesBackend>> select_files_backend() {
  if (const char* value = std::getenv("USE_BINARY_TOOLS");
      value && vq_infra::text::is_valid_utf8(value) && unicode_lower(value) == "false") {
    VQ_INFO(kTarget, "Using library files backend (dirent) as configured via USE_BINARY_TOOLS=false");
    co_return std::make_unique<LibraryFilesBackend>();
  }
  std::vector<std::string> argv{"fd", "--version"};
  auto ran = co_await vq_infra::process::run(std::move(argv));
  if (ran && ran->status.success()) {
    VQ_INFO(kTarget, "Using binary files backend (fd)");
    co_return std::make_unique<BinaryFilesBackend>();
  }
  VQ_WARN(kTarget, "fd not available, falling back to library backend");
  co_return std::make_unique<LibraryFilesBackend>();
}

}  // namespace vq_server::services::files
