/*
 * Finds the files the built-in searches read and runs the in-process symbol search. walk_files
 * lists candidate paths below a root. It skips hidden names (unless asked), the listed folders,
 * binary-looking suffixes and files over 5 MiB, and when a set is given it keeps only those
 * extensions. symbols_blocking reads each file beneath the opened root with read_walked_text,
 * splits it with split_lines and tries three keyword patterns on every line. search_files and
 * search_symbols hand their blocking work to vq_infra::blocking and await the result.
 */
#include "server/services/search/search_service.h"

#include <array>
#include <iterator>
#include <system_error>

#include "infra/async/blocking.h"
#include "infra/text/utf8.h"

namespace vq_server::services::search {
namespace {

namespace fs = std::filesystem;

// Folder names pruned wherever they appear, even when include_hidden is set.
constexpr std::array<std::string_view, 10> kContentExclusions = {
    "node_modules", ".git", "__pycache__", ".pytest_cache", ".vscode", ".idea", ".next", "dist", "build", "target"};
// Compared as suffixes of the whole name, case-sensitively, so "logo.PNG" is still walked.
constexpr std::array<std::string_view, 23> kSkippedExtensions = {
    ".pyc", ".pyo", ".so", ".dll", ".dylib", ".exe", ".o",   ".a",   ".lib", ".class", ".jar", ".png",
    ".jpg", ".jpeg", ".gif", ".svg", ".ico",  ".mp3", ".mp4", ".avi", ".mov", ".pdf",   ".zip"};
// 5 MiB; a file whose size cannot be read is kept, not skipped.
constexpr std::uintmax_t kMaxWalkFileSize = 5 * 1024 * 1024;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// The text after the last "." of a name, with the dot; none for a name
// without one or whose only dot leads.
std::optional<std::string> extension_of(const std::string& name) {
  // Examples: "a.b.py" gives ".py"; ".bashrc" and "Makefile" give none.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot);
}

bool ends_with_skipped(std::string_view name) {
  for (auto ext : kSkippedExtensions)
    if (name.ends_with(ext)) return true;
  return false;
}

SearchError walk_error(const fs::path& path, const std::error_code& ec) {
  return {500, "Failed to walk directory: IO error for operation on " + path.string() + ": " + ec.message()};
}

struct SymbolPattern {
  const char* keywords;
  const char* kind;
};
// Each keyword text ends in an open "(" that the escaped query and "\w*)" close, so group 1 is the
// whole name: query "fo" on "def foo(x)" captures "foo".
constexpr SymbolPattern kSymbolPatterns[] = {
    {R"((?:def|function|fn)\s+()", "function"},
    {R"((?:class|struct|interface)\s+()", "class"},
    {R"((?:const|let|var)\s+()", "variable"},
};

std::string trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

SearchResult<std::vector<SymbolSearchResult>> symbols_blocking(const SearchQuery& q) {
  static const std::set<std::string> kSymbolExtensions = {".py", ".js",  ".ts", ".tsx", ".jsx", ".java",
                                                          ".go", ".c",   ".cpp", ".h",  ".hpp", ".rs"};
  auto files = SearchService::walk_files(q.root, q.include_hidden, kSymbolExtensions);
  if (!files) return std::unexpected(files.error());
  auto root = vq_infra::fs::Beneath::open_root(q.root);
  if (!root) return std::unexpected(walk_error(q.root, root.error()));
  // "(?i)" at the front turns on case-insensitive matching in PCRE2.
  const std::string prefix = q.case_sensitive ? "" : "(?i)";
  const std::string escaped = escape_regex(q.query);
  std::vector<std::pair<Regex, const char*>> patterns;
  for (const auto& p : kSymbolPatterns) {
    // A pattern that fails to compile is dropped, not reported; the search goes on with the rest.
    if (auto re = Regex::compile(prefix + p.keywords + escaped + R"(\w*))")) patterns.emplace_back(*re, p.kind);
  }
  std::vector<SymbolSearchResult> out;
  std::string text;
  for (const auto& file : *files) {
    // The limit is checked before each file and after each push, so there are never more than
    // q.limit results, and limit 0 returns none.
    if (out.size() >= q.limit) break;
    const std::string rel = relative_text(file, q.root);
    // A file that has vanished, cannot be read or is not UTF-8 is skipped silently.
    if (!read_walked_text(*root, q.root, file, text)) continue;
    const auto lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // One line can yield up to three results, one per kind, in kSymbolPatterns order.
      for (const auto& [re, kind] : patterns) {
        auto m = re.find(lines[i]);
        if (!m || !m->group1) continue;
        // Offsets are bytes into the line; line numbers start at 1.
        out.push_back({std::string(lines[i].substr(m->group1->first, m->group1->second - m->group1->first)), kind,
                       rel, i + 1, trim(lines[i]), 100});
        if (out.size() >= q.limit) return out;
      }
    }
  }
  return out;
}

}  // namespace

Json SymbolSearchResult::to_json() const {
  Json j = Json::object();
  j["symbolName"] = symbol_name;
  j["symbolType"] = symbol_type;
  j["filePath"] = file_path;
  j["lineNumber"] = line_number;
  j["line"] = line;
  j["matchScore"] = match_score;
  return j;
}

std::string relative_text(const fs::path& file, const fs::path& root) {
  auto rel = file.lexically_relative(root);
  // lexically_relative is empty when the two cannot be related, and starts with ".." when the file
  // lies outside; both fall back to the full path.
  if (rel.empty() || *rel.begin() == "..") return file.string();
  return rel.generic_string();
}

bool read_walked_text(const vq_infra::fs::Beneath& root, const fs::path& walked_root, const fs::path& file,
                      std::string& out, std::uint64_t max_bytes) {
  // The read goes through the opened root handle, using the path relative to the folder that was
  // walked.
  auto bytes = root.read_file(file.lexically_relative(walked_root), max_bytes);
  if (!bytes || !vq_infra::text::is_valid_utf8(*bytes)) return false;
  out = std::move(*bytes);
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty text gives no lines; "a\n" gives ["a"], and "a\n\nb" gives ["a", "", "b"].
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

namespace SearchService {

SearchResult<std::vector<fs::path>> walk_files(const fs::path& root, bool include_hidden,
                                               const std::optional<std::set<std::string>>& extensions) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return std::unexpected(walk_error(root, ec));
  // increment reports through ec; any error stops the whole walk with a 500 instead of skipping
  // the folder.
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(walk_error(it->path(), ec));
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    // symlink_status judges a link as a link, so it is neither a folder nor a regular file: never
    // descended into and never listed.
    const auto status = entry.symlink_status(type_ec);
    const bool is_dir = fs::is_directory(status);
    if ((!include_hidden && name.starts_with(".")) || (is_dir && listed(kContentExclusions, name))) {
      // Pruning a hidden or excluded folder keeps the iterator from entering it at all.
      if (is_dir) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status) || ends_with_skipped(name)) continue;
    std::error_code size_ec;
    const auto size = fs::file_size(entry.path(), size_ec);
    if (!size_ec && size > kMaxWalkFileSize) continue;
    if (extensions) {
      auto ext = extension_of(name);
      // The extension test is the exact text after the last dot, case-sensitive.
      if (!ext || !extensions->contains(*ext)) continue;
    }
    out.push_back(entry.path());
  }
  // A failed increment that leaves the iterator at its end exits the loop before the check inside
  // it, so it is caught here.
  if (ec) return std::unexpected(walk_error(root, ec));
  return out;
}

boost::asio::awaitable<SearchResult<std::vector<FileSearchResult>>> search_files(SearchQuery q) {
  // The query is moved into the job, which runs outside this coroutine while the coroutine waits.
  auto job = [q = std::move(q)] { return library_search_files(q); };
  co_return co_await vq_infra::blocking(std::move(job));
}

boost::asio::awaitable<SearchResult<std::vector<SymbolSearchResult>>> search_symbols(SearchQuery q) {
  auto job = [q = std::move(q)] { return symbols_blocking(q); };
  co_return co_await vq_infra::blocking(std::move(job));
}

}  // namespace SearchService
}  // namespace vq_server::services::search
