/*
 * Lists the files or the folders under a folder as LazyNodes, either by running the fd program or
 * by walking the tree in-process with DirReader. BinaryFilesBackend keeps a state. While it is
 * Untried, a failed fd run is followed by an `fd --version` probe, and a failed probe switches it
 * to FellBack for good, so later calls walk in-process; otherwise it becomes Running, and from
 * then on fd errors are answered as errors. Without metadata, fd's stdout becomes nodes chunk by
 * chunk on the event loop through StreamedListing; with metadata, the whole output is parsed
 * afterwards on the blocking pool. Both ways share the exclusion list and the output cap, and
 * select_files_backend picks the backend from USE_BINARY_TOOLS.
 */
#include "server/services/files/backend.h"

#include <algorithm>
#include <cstdlib>

#include "infra/async/blocking.h"
#include "infra/log/log.h"
#include "infra/process/run.h"
#include "infra/process/secret_settings.h"
#include "infra/text/utf8.h"
#include "server/services/files/dir_reader.h"

namespace vq_server::services::files {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vq_server::services::files::backend";
// 1 << 30 is 1,073,741,824 bytes (1 GiB); it caps both what the process runner keeps of fd's
// output and what StreamedListing accepts.
constexpr std::size_t kMaxListingOutput = std::size_t{1} << 30;

enum class Kind { Files, Directories };

// A linear search matched against a single entry name, so a folder with one of these names is
// excluded at any depth.
bool excluded_folder(std::string_view name) {
  const auto& list = listing_exclusions();
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A listed folder has a size of 0.
std::optional<LazyNodes::Metadata> metadata_of(const struct stat& st, bool is_directory) {
  // The optional is always engaged here, so a node lacks metadata only when the caller's stat
  // fails; the time keeps seconds and nanoseconds apart.
  return LazyNodes::Metadata{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                             is_directory ? 0 : static_cast<std::uint64_t>(st.st_size)};
}

// Adds the node of a path relative to `folder`, by the path rules of the
// platform: the name is its last component (empty when that is not UTF-8).
void add_path_node(LazyNodes& nodes, const fs::path& folder, std::string_view relative, Kind kind,
                   bool include_metadata) {
  // full is used only for the stat and the last name; the node's path is built from relative
  // itself.
  const fs::path full = folder / std::string(relative);
  std::string path;
  append_slashed(path, vq_infra::text::utf8_lossy(relative));
  const bool is_directory = kind == Kind::Directories;
  std::optional<LazyNodes::Metadata> metadata;
  struct stat st;
  // A failed stat leaves the node without metadata instead of failing the listing.
  if (include_metadata && ::stat(full.c_str(), &st) == 0) metadata = metadata_of(st, is_directory);
  // Folders pass true as the last argument and files pass nothing, as in every nodes.add call of
  // this file.
  nodes.add(path, last_name(full).value_or(""), is_directory, metadata,
            is_directory ? std::optional<bool>(true) : std::nullopt);
}

std::string walk_error(const std::string& path, int error) {
  return "IO error for operation on " + path + ": " + os_error_text(error);
}

// The state of one in-process walk. The root and the options stay fixed and nodes collects the
// result, while raw_prefix and path grow and shrink as level() descends.
struct Walk {
  const fs::path& root;
  Kind kind;
  bool include_hidden;
  bool include_metadata;
  LazyNodes nodes;
  std::string raw_prefix;  // the current folder relative to the root, as on disk
  std::string path;        // the same as answered: UTF-8, "/" separators

  // Depth first, a folder's own node before its contents; the first error ends it.
  std::optional<std::string> level(DirReader& dir) {
    // Each entry and the return cut both prefixes back to these saved lengths, so siblings never
    // see each other's names.
    const std::size_t raw_size = raw_prefix.size();
    const std::size_t path_size = path.size();
    while (auto entry = dir.next()) {
      const std::string_view raw = entry->name;
      bool is_dir = entry->d_type == DT_DIR;
      bool is_link = entry->d_type == DT_LNK;
      // When the entry carries no type, stat_entry decides; if it fails, the whole walk ends with
      // that entry's path.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        if (!dir.stat_entry(raw, st)) return walk_error((root / raw_prefix / std::string(raw)).string(), errno);
        is_dir = S_ISDIR(st.st_mode);
        is_link = S_ISLNK(st.st_mode);
      }
      // A hidden name is skipped before any descent, so its whole subtree is left out.
      if (!include_hidden && raw.starts_with('.')) continue;
      if (is_dir && excluded_folder(raw)) continue;
      // A link is never a folder here, so links to folders are neither entered nor listed, and
      // links to files are dropped too; a directory listing drops every non-folder.
      if (!is_dir && (is_link || kind != Kind::Files)) continue;
      // The separator is added only below the root: "src" at the root gives "src", and "a.ts"
      // inside it gives "src/a.ts".
      raw_prefix.resize(raw_size);
      path.resize(path_size);
      if (raw_size > 0) {
        raw_prefix += '/';
        path += '/';
      }
      raw_prefix += raw;
      // A name that is not valid UTF-8 still gets a lossy path, but its node name is passed empty.
      const bool valid = vq_infra::text::is_valid_utf8(raw);
      append_slashed(path, valid ? raw : std::string_view(vq_infra::text::utf8_lossy(raw)));
      // A files listing adds only files but still descends into folders; a directory listing adds
      // each folder before its contents.
      if (is_dir == (kind == Kind::Directories)) add_node(dir, raw, valid ? raw : std::string_view(), is_dir);
      if (is_dir) {
        // The child is opened relative to the open parent; if it cannot be opened, the walk ends.
        DirReader child(dir, raw);
        if (!child.is_open()) return walk_error((root / raw_prefix).string(), child.error());
        if (auto error = level(child)) return error;
      }
    }
    // The loop also stops on a read error, so the prefixes are restored for the caller and
    // dir.error() is checked before reporting success.
    raw_prefix.resize(raw_size);
    path.resize(path_size);
    if (dir.error() != 0) return walk_error((root / raw_prefix).string(), dir.error());
    return std::nullopt;
  }

  void add_node(const DirReader& dir, std::string_view raw, std::string_view name, bool is_directory) {
    std::optional<LazyNodes::Metadata> metadata;
    struct stat st;
    // A failed stat_target only leaves metadata empty.
    if (include_metadata && dir.stat_target(raw, st)) metadata = metadata_of(st, is_directory);
    nodes.add(path, name, is_directory, metadata, is_directory ? std::optional<bool>(true) : std::nullopt);
  }
};

Listing walk_listing(const fs::path& folder, Kind kind, bool include_hidden, bool include_metadata) {
  // nodes, raw_prefix and path start empty.
  Walk walk{folder, kind, include_hidden, include_metadata, {}, {}, {}};
  DirReader dir(folder.string());
  if (!dir.is_open())
    return std::unexpected(FileError{500, "Failed to walk directory: " + walk_error(folder.string(), dir.error())});
  if (kind == Kind::Directories) {
    // The folder itself comes first, with an empty path.
    std::optional<LazyNodes::Metadata> metadata;
    struct stat st;
    // The root node's metadata comes from a stat of the folder; if the stat fails, the root node
    // is still added.
    if (include_metadata && ::stat((folder / "").c_str(), &st) == 0) metadata = metadata_of(st, true);
    walk.nodes.add("", last_name(folder).value_or(""), true, metadata, true);
  }
  // An error from any depth of the tree becomes one 500 answer that carries the failing path.
  if (auto error = walk.level(dir)) return std::unexpected(FileError{500, "Failed to walk directory: " + *error});
  return std::move(walk.nodes);
}

asio::awaitable<Listing> library_listing(fs::path folder, Kind kind, bool include_hidden, bool include_metadata) {
  // The walk blocks, so it runs on the blocking pool, and the lambda owns folder while Walk holds
  // only a reference to it.
  auto work = [folder = std::move(folder), kind, include_hidden, include_metadata] {
    return walk_listing(folder, kind, include_hidden, include_metadata);
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

// The last component of a plain relative line of fd's output ("a/b.ts",
// "a/b/" for a folder), or nothing for a line the path rules must judge.
std::optional<std::string_view> plain_last_name(std::string_view line) {
  // Examples: "a/b/" gives "b", "x.ts" gives "x.ts", while "", "/abs", "./" and "a/.." give
  // nothing.
  if (line.empty() || line.front() == '/') return std::nullopt;
  while (!line.empty() && line.back() == '/') line.remove_suffix(1);
  const std::size_t slash = line.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? line : line.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The nodes of fd's output, made line by line as it is read: while fd still
// walks, the server already holds all it printed so far as nodes.
class FdOutput {
 public:
  // dir_ is opened once on the folder so that each plain line can be stat'ed relative to it.
  FdOutput(const fs::path& folder, Kind kind, bool include_metadata)
      : folder_(folder), kind_(kind), include_metadata_(include_metadata), dir_(folder.string()) {}

  // Each whole line of `chunk` becomes a node; a last partial one waits for the rest.
  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      // Chunks "src/a" then ".ts\nb.ts\n": the first is kept in partial_, then "src/a.ts" and
      // "b.ts" become lines.
      const std::size_t newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        partial_ += chunk;
        return;
      }
      // With no pending partial line, the view is passed on without a copy.
      if (partial_.empty()) {
        line(chunk.substr(0, newline));
      } else {
        partial_ += chunk.substr(0, newline);
        line(partial_);
        partial_.clear();
      }
      chunk.remove_prefix(newline + 1);
    }
  }

  // The nodes, with an unterminated last line.
  LazyNodes finish() {
    if (!partial_.empty()) line(partial_);
    partial_.clear();
    return std::move(nodes_);
  }

 private:
  // A plain line names its node as it is; only the rare others go through
  // the path rules.
  void line(std::string_view text) {
    // A trailing carriage return is removed so CRLF output gives the same names.
    if (text.ends_with('\r')) text.remove_suffix(1);
    std::string repaired;
    if (!vq_infra::text::is_valid_utf8(text)) {
      repaired = vq_infra::text::utf8_lossy(text);
      text = repaired;
    }
    const auto name = plain_last_name(text);
    // Absolute lines, lines ending in "." or "..", lines containing a backslash, or a folder that
    // could not be opened go through add_path_node instead.
    if (!name || !dir_.is_open() || text.find('\\') != std::string_view::npos) {
      add_path_node(nodes_, folder_, text, kind_, include_metadata_);
      return;
    }
    const bool is_directory = kind_ == Kind::Directories;
    std::optional<LazyNodes::Metadata> metadata;
    struct stat st;
    if (include_metadata_ && dir_.stat_target(text, st)) metadata = metadata_of(st, is_directory);
    // A plain line is used as the node's path unchanged.
    nodes_.add(text, *name, is_directory, metadata, is_directory ? std::optional<bool>(true) : std::nullopt);
  }

  // This is only a reference: StreamedListing and the blocking lambda each own the path for as
  // long as their FdOutput lives.
  const fs::path& folder_;
  Kind kind_;
  bool include_metadata_;
  const DirReader dir_;
  LazyNodes nodes_;
  std::string partial_;
};

// fd's output turned into nodes as it arrives, up to the cap on a listing.
class StreamedListing {
 public:
  // Streaming is used only without metadata, so this FdOutput never stats.
  StreamedListing(fs::path folder, Kind kind) : folder_(std::move(folder)), nodes_(folder_, kind, false) {}

  void feed(std::string_view chunk) {
    // After the first failure, later chunks are ignored; the cap is checked before counting, so a
    // chunk that would pass 1 GiB is not parsed.
    if (failure_) return;
    if (bytes_ + chunk.size() > kMaxListingOutput) {
      failure_ = "listing larger than " + std::to_string(kMaxListingOutput) + " bytes";
      return;
    }
    bytes_ += chunk.size();
    // feed runs inside the process runner's stdout callback, so an exception is stored and
    // reported by finish() instead of leaving the callback.
    try {
      nodes_.feed(chunk);
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }

  Listing finish() {
    if (!failure_) {
      try {
        return nodes_.finish();
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
    }
    // failure_ is always engaged here, set either by feed or by the catch above.
    return std::unexpected(FileError{500, "Failed to read fd output: " + *failure_});
  }

 private:
  fs::path folder_;  // before nodes_, which keeps a reference to it
  FdOutput nodes_;
  std::size_t bytes_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace

// Built once on the first call; the same 15 names feed fd's -E flags and the in-process folder
// filter.
const std::vector<std::string>& listing_exclusions() {
  static const std::vector<std::string> names{"node_modules", ".git",     "__pycache__", ".pytest_cache", ".vscode",
                                              ".idea",        ".next",    "dist",        "build",         "coverage",
                                              ".nyc_output",  "logs",     "logs1",       "temp",          "tmp"};
  return names;
}

std::string BinaryFilesBackend::name() const {
  // Both Untried and Running report fd; only a fallback changes the name.
  return state_ == State::FellBack ? "library(dirent)" : "binary(fd)";
}

asio::awaitable<Listing> BinaryFilesBackend::listing(fs::path folder, bool directories, bool include_hidden,
                                                     bool include_metadata) {
  const Kind kind = directories ? Kind::Directories : Kind::Files;
  // Once fallen back, fd is never run again for this backend.
  if (state_ == State::FellBack) co_return co_await library_listing(std::move(folder), kind, include_hidden,
                                                                    include_metadata);
  std::vector<std::string> argv{"fd", "-t", directories ? "d" : "f"};
  for (const auto& name : listing_exclusions()) {
    argv.push_back("-E");
    argv.push_back(name);
  }
  if (include_hidden) argv.push_back("-H");
  vq_infra::process::RunOptions options;
  // Running in the folder keeps fd's output relative, which FdOutput and add_path_node join back
  // to the folder.
  options.cwd = folder;
  options.max_output_bytes = kMaxListingOutput;
  // Without metadata a line costs no system call, so the nodes are made on
  // the event loop as fd prints them; stat() calls go to the blocking pool
  // once fd is done.
  auto streamed = include_metadata ? nullptr : std::make_shared<StreamedListing>(folder, kind);
  // The shared_ptr keeps the StreamedListing alive for as long as any copy of the callback exists.
  if (streamed) options.on_stdout = [streamed](std::string_view chunk) { streamed->feed(chunk); };
  auto ran = co_await vq_infra::process::run(std::move(argv), std::move(options));
  // Only a failure while Untried leads to the probe; once Running, every failure is answered and
  // never causes a fallback.
  if (state_ == State::Untried && !(ran && ran->status.success())) {
    // Tell "fd cannot run here" (use the walk) from "fd failed on this folder" (answer its error).
    std::vector<std::string> version{"fd", "--version"};
    auto probe = co_await vq_infra::process::run(std::move(version));
    if (!probe || !probe->status.success()) {
      VQ_WARN(kTarget, "fd not available, falling back to library backend");
      state_ = State::FellBack;
      co_return co_await library_listing(std::move(folder), kind, include_hidden, include_metadata);
    }
  }
  // Logged once, the first time the state leaves Untried this way.
  if (state_ == State::Untried) VQ_INFO(kTarget, "Using binary files backend (fd)");
  state_ = State::Running;
  if (!ran) {
    std::string text = "Failed to run fd: " + ran.error().message;
    if (!directories) text += ". Install: https://github.com/sharkdp/fd";
    co_return std::unexpected(FileError{500, std::move(text)});
  }
  if (!ran->status.success())
    co_return std::unexpected(
        FileError{500, "fd command failed: " + vq_infra::text::utf8_lossy(ran->stderr_.text())});
  // The nodes were already built while fd printed, so no blocking work is left.
  if (streamed) co_return streamed->finish();
  // With an empty tail, head is moved as it is; otherwise text() builds the output.
  std::string out = ran->stdout_.tail.empty() ? std::move(ran->stdout_.head) : ran->stdout_.text();
  // Parsing with a stat per line runs on the blocking pool; the lambda owns folder, which FdOutput
  // references.
  auto work = [folder = std::move(folder), out = std::move(out), kind, include_metadata]() mutable -> Listing {
    FdOutput nodes(folder, kind, include_metadata);
    nodes.feed(out);
    return nodes.finish();
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

asio::awaitable<Listing> BinaryFilesBackend::get_files(fs::path folder, bool include_hidden, bool include_metadata) {
  VQ_DEBUG(kTarget, "[BinaryFilesBackend] get_files: path={}", folder.string());
  co_return co_await listing(std::move(folder), false, include_hidden, include_metadata);
}

asio::awaitable<Listing> BinaryFilesBackend::get_directories(fs::path folder, bool include_hidden,
                                                             bool include_metadata) {
  VQ_DEBUG(kTarget, "[BinaryFilesBackend] get_directories: path={}", folder.string());
  co_return co_await listing(std::move(folder), true, include_hidden, include_metadata);
}

asio::awaitable<Listing> LibraryFilesBackend::get_files(fs::path folder, bool include_hidden, bool include_metadata) {
  VQ_DEBUG(kTarget, "[LibraryFilesBackend] get_files: path={}", folder.string());
  co_return co_await library_listing(std::move(folder), Kind::Files, include_hidden, include_metadata);
}

asio::awaitable<Listing> LibraryFilesBackend::get_directories(fs::path folder, bool include_hidden,
                                                              bool include_metadata) {
  VQ_DEBUG(kTarget, "[LibraryFilesBackend] get_directories: path={}", folder.string());
  co_return co_await library_listing(std::move(folder), Kind::Directories, include_hidden, include_metadata);
}

std::unique_ptr<FilesBackend> select_files_backend() {
  // Only "false" in any case, such as "False", selects the library backend; an unset value,
  // invalid UTF-8 or any other text keeps fd.
  if (const char* value = vq_infra::process::env_setting("USE_BINARY_TOOLS");
      value && vq_infra::text::is_valid_utf8(value) && unicode_lower(value) == "false") {
    VQ_INFO(kTarget, "Using library files backend (dirent) as configured via USE_BINARY_TOOLS=false");
    return std::make_unique<LibraryFilesBackend>();
  }
  return std::make_unique<BinaryFilesBackend>();
}

}  // namespace vq_server::services::files
