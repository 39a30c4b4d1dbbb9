/*
 * Finds workspace files whose path contains fragments of a query and ranks them. execute
 * lower-cases the query and splits it with query_terms. It then has ripgrep list the non-ignored
 * files under the workspace and scores each listed path with score_path as it arrives, keeping
 * those that score above 0.5. The kept paths are sorted by score, cut to max_results, and
 * described with name, extension, size_text and a relevance band. Each call runs its own ripgrep
 * listing and shares no state with other calls.
 */
#include "tools/search/file_search.h"

#include "core/utils/utf8.h"
#include "infra/log/log.h"
#include "tools/search/grep.h"
#include "tools/search/ripgrep.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vq_tools::search {
namespace {

namespace asio = boost::asio;
using vq_core::tools::ToolError;
using vq_core::tools::ToolResult;
// Log target under which both the ripgrep command line and the per-query summary are written.
constexpr const char* kTarget = "vq_tools::search::file_search";

std::string to_lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
  // which would be undefined behaviour.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// Returns the text after the last `c`, or the whole string when `c` does not occur; "src/a/b.py"
// with '/' gives "b.py".
std::string after_last(const std::string& s, char c) {
  const auto pos = s.rfind(c);
  return pos == std::string::npos ? s : s.substr(pos + 1);
}

}  // namespace

// A run of separators such as "//" or "/_" produces empty pieces that flush drops, so
// "src//agent_tool" gives ["src", "agent", "tool"]. The caller must lower-case first, since no
// case is changed here.
std::vector<std::string> query_terms(const std::string& normalized) {
  std::vector<std::string> terms;
  std::string current;
  auto flush = [&] {
    std::string t = vq_core::utils::trim_whitespace(current);
    if (!t.empty()) terms.push_back(std::move(t));
    current.clear();
  };
  for (char c : normalized) {
    if (c == ',' || c == '/' || c == '\\' || c == '.' || c == '_' || c == '-' || std::isspace(static_cast<unsigned char>(c)))
      flush();
    else
      current += c;
  }
  flush();
  return terms;
}

std::optional<double> score_path(const std::string& path, const std::vector<std::string>& terms) {
  const std::string path_l = to_lower(path);
  const std::string name_l = to_lower(after_last(path, '/'));
  // Terms are matched as plain substrings, so "auth" hits "authentication.py"; a path containing
  // none of them gets no score at all.
  if (std::ranges::none_of(terms, [&](const std::string& t) { return contains(path_l, t); })) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < terms.size(); ++i) joined += (i ? " " : "") + terms[i];
  std::string name_no_dots = name_l;
  std::erase(name_no_dots, '.');
  // The 10-point bonus needs the file name to equal the terms joined by single spaces, or to equal
  // them once its dots are removed. Terms hold no dots, so with the one term "env" the name ".env"
  // earns it, and "makefile" earns it for "makefile".
  double score = (joined == name_l || joined == name_no_dots) ? 10.0 : 0.0;
  // Worked example: for "src/agent_tool.py" and ["agent", "tool"], the name holds both terms (+5),
  // each term adds 1 for the path and 2 for the name (+6), and "src" adds 1.5 below, giving 12.5.
  if (std::ranges::all_of(terms, [&](const std::string& t) { return contains(name_l, t); })) score += 5;
  for (const auto& t : terms) {
    if (!contains(path_l, t)) continue;
    score += 1;
    if (contains(name_l, t)) score += 2;
  }
  // Only the first marker found counts, and markers are substrings anywhere in the path, so
  // "library/x" also earns the bonus through "lib".
  for (const char* s : {"src", "main", "core", "lib"})
    if (contains(path_l, s)) {
      score += 1.5;
      break;
    }
  // Test files (foo.test.ts and the like), examples and samples rank lower.
  for (const char* s : {"test", "sp" "ec", "example", "demo", "sample"})
    if (contains(path_l, s)) {
      // The penalty applies once however many markers occur, and "latest" is caught by "test" as
      // well.
      score *= 0.7;
      break;
    }
  // Depth counts path components: "a/b/c/d/e/f.py" has five slashes, so its depth is 6 and the
  // score is multiplied by 0.9; depth 8 gives ×0.9³ ≈ 0.73.
  const auto depth = static_cast<int>(std::ranges::count(path_l, '/')) + 1;
  if (depth >= 6) score *= std::pow(0.9, depth - 5);
  for (const char* s : {"__init__.py", "index.js", "index.ts", "main.py", "app.py"})
    if (name_l == s) score += 1;
  return score;
}

// Units are powers of 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576 gives "1.0 MB".
std::string size_text(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
}

std::string FileSearchTool::description() const {
  return "Quick file/directory search by name or path. Best for: finding specific files, exploring project "
         "structure, locating modules. Use when: you know part of a filename or directory name. Faster than other "
         "searches when you just need to find files, not their contents.";
}

Json FileSearchTool::parameters() const {
  Json props = Json::object();
  props["query"] = {
      {"type", "string"},
      {"description",
       "Filename or path fragment to search for. Examples: 'agent' (finds all agent-related files), 'tool.py' "
       "(finds files ending with tool.py), 'test' (finds test files), 'README' (finds readme files). Tips: 1) Use "
       "English names (files are named in English), 2) Partial names work (e.g., 'auth' finds "
       "'authentication.py'), 3) Can use path parts (e.g., 'agents/coding' finds files in that path). For Chinese "
       "concepts, translate first (e.g., '\u5de5\u5177' \u2192 'tool')."}};
  props["max_results"] = {
      {"type", "integer"}, {"description", "Maximum number of results to return"}, {"default", 50}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"query"});
  return schema;
}

bool FileSearchTool::validate(const Json& params) const { return has_text_query(params); }

asio::awaitable<ToolOutcome> FileSearchTool::execute(Json params, CancelFlag) const {
  const auto start = std::chrono::steady_clock::now();
  if (!params.is_object()) co_return std::unexpected(ToolError{"Parameters must be an object"});
  const std::string raw = has_text_query(params) ? params["query"].get<std::string>() : "";
  // The query is lower-cased before it is split, so its terms compare directly with the
  // lower-cased paths in score_path.
  const std::string query = vq_core::utils::trim_whitespace(to_lower(raw));
  const std::uint64_t max_results = vq_core::tools::u64_param(params, "max_results").value_or(50);
  const auto terms = query_terms(query);
  const std::string short_query = vq_core::utils::truncate_with_ellipsis(query, 50);
  // A query that is blank or made only of separators returns an empty success without running
  // ripgrep.
  if (terms.empty()) {
    Json data = Json::object();
    data["query"] = query;
    data["results"] = Json::array();
    data["total_found"] = 0;
    co_return ToolResult::make_success("", std::move(data))
        .with_display(fmt::format("[file_search] '{}': No valid search terms", short_query));
  }

  // --files makes ripgrep list file paths instead of searching their contents. --hidden includes
  // dot files, and --no-require-git applies gitignore rules even outside a git repository.
  std::vector<std::string> args{"--files", "--hidden", "--no-require-git"};
  add_folder_exclusions(args, {"node_modules", ".git", "__pycache__", ".pytest_cache", ".vscode", ".idea", "dist",
                               "build", ".svn", "logs", "logs1", "temp", "tmp", ".next", "venv", ".env"});
  // Each binary, image or archive extension becomes a negated glob "-g !*.ext", so such files
  // never reach scoring.
  for (const char* p : {"*.pyc", "*.pyo", "*.so", "*.dll", "*.exe", "*.bin", "*.jpg", "*.jpeg", "*.png", "*.gif",
                        "*.bmp", "*.ico", "*.pdf", "*.zip", "*.tar", "*.gz", "*.rar", "*.7z"}) {
    args.push_back("-g");
    args.push_back(std::string("!") + p);
  }
  VQ_INFO(kTarget, "[file_search] ripgrep command: {} | cwd: {}", ripgrep_command_text(args), workspace_.string());

  struct Candidate {
    std::string path;
    double score;
  };
  std::vector<Candidate> candidates;
  std::size_t listed = 0;
  auto on_line = [&](std::string_view line) {
    std::string path = vq_core::utils::trim_whitespace(line);
    if (path.empty()) return;
    ++listed;
    // The 0.5 floor drops hits shrunk by penalties: a single path-only match (1.0) in a test file
    // at depth 9 falls to 1.0×0.7×0.9⁴ ≈ 0.46 and is discarded.
    if (auto score = score_path(path, terms); score && *score > 0.5) candidates.push_back({std::move(path), *score});
  };
  auto exit = co_await run_ripgrep(args, workspace_, on_line);
  if (!exit) co_return std::unexpected(ToolError{exit.error()});
  // The stable sort keeps ripgrep's listing order among paths with equal scores.
  std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

  Json results = Json::array();
  // A max_results of 0 gives an empty list even when candidates exist.
  for (std::size_t i = 0; i < candidates.size() && i < max_results; ++i) {
    const auto& c = candidates[i];
    std::error_code ec;
    // A file whose size cannot be read is reported with size "unknown" instead of failing the
    // search.
    const auto size = std::filesystem::file_size(workspace_ / c.path, ec);
    const std::string name = after_last(c.path, '/');
    Json entry = Json::object();
    entry["path"] = c.path;
    entry["name"] = name;
    // The type is the text after the last dot of the name, so a name without a dot, such as
    // "Makefile", is its own type.
    entry["type"] = after_last(name, '.');
    entry["size"] = ec ? std::string("unknown") : size_text(size);
    // A score above 5 is "high", above 2 "medium", and anything else "low"; the 12.5 example above
    // is "high".
    entry["relevance"] = c.score > 5 ? "high" : c.score > 2 ? "medium" : "low";
    results.push_back(std::move(entry));
  }
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  VQ_INFO(kTarget,
          "[file_search] Query: '{}' | Results: {} files | Latency: {:.2f}ms | Total candidates: {} | Files listed "
          "by ripgrep: {}",
          query, results.size(), static_cast<double>(elapsed_ms), candidates.size(), listed);
  const std::size_t found = results.size();
  Json query_parts = Json::array();
  for (const auto& t : terms) query_parts.push_back(t);
  Json data = Json::object();
  data["query"] = query;
  data["query_parts"] = std::move(query_parts);
  data["results"] = std::move(results);
  data["total_found"] = found;
  // total_searched counts the paths that passed the 0.5 floor, not the files ripgrep listed; that
  // figure goes only to the log.
  data["total_searched"] = candidates.size();
  auto r = ToolResult::make_success("", std::move(data))
               .with_display(fmt::format("[file_search] '{}': {} files found", short_query, found));
  // execution_time is in seconds, derived from whole milliseconds.
  r.execution_time = static_cast<double>(elapsed_ms) / 1000.0;
  co_return r;
}

}  // namespace vq_tools::search
