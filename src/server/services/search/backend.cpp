/*
 * Answers file-name and file-content searches over a project folder with two interchangeable
 * backends. BinaryBackend runs ripgrep in the project root, reads its stdout line by line, filters
 * names or parses `--json` match lines, and kills the process once the result limit is reached.
 * LibraryBackend lists files through SearchService and runs a compiled Regex over each UTF-8 text
 * file on a blocking thread. Content results are gathered in ContentMatches, which keeps the
 * result list and its JSON array text in step. select_backend picks the library backend when
 * USE_BINARY_TOOLS is "false" or `rg --version` does not succeed, and ripgrep otherwise.
 */
#include "server/services/search/backend.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <iterator>

#include "infra/async/blocking.h"
#include "infra/json/direct_writer.h"
#include "infra/process/pipe_lines.h"
#include "infra/json/reader.h"
#include "infra/log/log.h"
#include "infra/process/child.h"
#include "infra/process/line_reader.h"
#include "infra/process/run.h"
#include "infra/process/secret_settings.h"
#include "infra/text/utf8.h"
#include "server/services/search/search_service.h"

namespace vq_server::services::search {
namespace {

namespace fs = std::filesystem;
namespace process = vq_infra::process;
constexpr const char* kTarget = "vq_server::services::search::backend";

// Excluded folder names for the ripgrep file listing, each turned into globs at the top level and
// at any depth.
constexpr std::array<std::string_view, 16> kListingExclusions = {
    "node_modules", ".git", "__pycache__", ".pytest_cache", ".vscode", ".idea", ".next", "dist",
    "build",        "target", "coverage", ".nyc_output",  "logs",    "logs1", "temp",  "tmp"};
// The content search excludes fewer folders than the listing; logs, temp and coverage folders are
// still searched.
constexpr std::array<std::string_view, 10> kContentExclusions = {
    "node_modules", ".git", "__pycache__", ".pytest_cache", ".vscode", ".idea", ".next", "dist", "build", "target"};
// Default byte limit for the library content search, overridden by the "maxFileSize" option.
constexpr std::uint64_t kDefaultMaxFileSize = 1'048'576;
// Default for ripgrep's -C, overridden by the "contextLines" option.
constexpr std::uint64_t kDefaultContextLines = 2;

// Missing options, a missing key and a non-boolean value all give nullopt, so callers test `==
// true`.
std::optional<bool> option_bool(const std::optional<ContentOptions>& options, const char* key) {
  if (!options) return std::nullopt;
  auto it = options->find(key);
  if (it == options->end() || !it->second.is_boolean()) return std::nullopt;
  return it->second.get<bool>();
}

// Accepts only non-negative integers: 5 gives 5, while -3, 2.5 and "5" give nullopt.
std::optional<std::uint64_t> option_uint(const std::optional<ContentOptions>& options, const char* key) {
  if (!options) return std::nullopt;
  auto it = options->find(key);
  if (it == options->end() || !it->second.is_number_integer()) return std::nullopt;
  if (it->second.is_number_unsigned()) return it->second.get<std::uint64_t>();
  const auto value = it->second.get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Unicode lower-casing, as the name comparison of the file searches needs.
std::string lower(std::string_view text) {
  std::string out;
  // Uses the root locale, so no language-specific casing rules apply and results are the same on
  // every server.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The last component of a "/"-separated path; empty when it is not UTF-8.
std::string file_name(std::string_view path) {
  // "src/app/Main.ts" gives "Main.ts"; a path without "/" is its own name.
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!vq_infra::text::is_valid_utf8(name)) return {};
  return std::string(name);
}

// Every spawn failure is a 500; only the file search adds the install hint.
SearchError spawn_error(const process::ProcessError& e, bool with_install_hint) {
  std::string text = "Failed to spawn ripgrep: " + e.message;
  if (with_install_hint) text += ". Install: https://github.com/BurntSushi/ripgrep";
  return {500, text};
}

// ripgrep in the project folder with its output piped; its error output goes
// nowhere, so it can never fill up a pipe that nobody reads.
std::expected<process::Child, process::ProcessError> start_rg(const fs::path& root, std::vector<std::string> args,
                                                              const boost::asio::any_io_executor& ex) {
  // "rg" becomes argv[0], and the program gets an empty stdin.
  args.insert(args.begin(), "rg");
  return process::Child::spawn(ex, {.argv = std::move(args),
                                    .cwd = root,
                                    .stdin_ = process::Stdio::null(),
                                    .stdout_ = process::Stdio::pipe(),
                                    .stderr_ = process::Stdio::null()});
}

// Stops ripgrep when the limit cut the read short, then reaps it.
boost::asio::awaitable<void> finish_rg(process::Child& child, bool stopped_early) {
  // Kills only a process the limit cut short and still running, then always waits so it is reaped.
  if (stopped_early && !child.exited()) child.kill_tree(SIGKILL);
  co_await child.wait();
}

// The parts of `rg --json` messages the content search reads. Read with the
// record reader straight from each line; a line whose parts have other types
// fails to read and is skipped.
struct RgText {
  static constexpr std::string_view json_name = "RgText";
  std::optional<std::string> text;
  static RgText read_json(vq_infra::json::RecordReader& r) { return {r.optional<std::string>("text")}; }
};

struct RgSubmatch {
  static constexpr std::string_view json_name = "RgSubmatch";
  std::optional<RgText> match;
  std::optional<std::uint64_t> start;
  static RgSubmatch read_json(vq_infra::json::RecordReader& r) {
    RgSubmatch m;
    m.match = r.optional<RgText>("match");
    m.start = r.optional<std::uint64_t>("start");
    return m;
  }
};

// Only the first submatch is used: it gives the column and the matched text.
// A first submatch of another shape is left out rather than failing the line.
std::optional<RgSubmatch> read_first_submatch(const vq_infra::json::ValueRef& v) {
  // A null or cut value gives no submatch. A non-array reports a type failure, which drops the
  // whole line; an empty array gives no submatch.
  if (v.is_null() || v.is_cut()) return std::nullopt;
  if (!v.is_array()) {
    v.fail_type("a sequence");
    return std::nullopt;
  }
  if (v.size() == 0) return std::nullopt;
  // attempt lets a first item of another shape come out empty instead of failing the line.
  return vq_infra::json::attempt<RgSubmatch>(v.item(0));
}

struct RgData {
  static constexpr std::string_view json_name = "RgData";
  std::optional<RgText> path;
  std::optional<RgText> lines;
  std::optional<std::uint64_t> line_number;
  std::optional<RgSubmatch> first_submatch;
  static RgData read_json(vq_infra::json::RecordReader& r) {
    RgData d;
    d.path = r.optional<RgText>("path");
    d.lines = r.optional<RgText>("lines");
    d.line_number = r.optional<std::uint64_t>("line_number");
    // The custom reader keeps only the first element, with nullopt when "submatches" is absent.
    d.first_submatch = r.custom<std::optional<RgSubmatch>>("submatches", read_first_submatch, std::nullopt);
    return d;
  }
};

struct RgMessage {
  static constexpr std::string_view json_name = "RgMessage";
  std::string type;
  RgData data;
  static RgMessage read_json(vq_infra::json::RecordReader& r) {
    // Both "type" and "data" are required; a line missing either fails to read and is skipped.
    return {r.required<std::string>("type"), r.required<RgData>("data")};
  }
};

// A "match" message as a result, or nothing when it lacks what we need.
std::optional<ContentSearchResult> read_match(RgData& data, const std::string& file) {
  // A match needs both its line number and its line text; the column defaults to 1 and the match
  // text to empty.
  if (!data.line_number || !data.lines || !data.lines->text) return std::nullopt;
  // The context is copied from the line text before that text is moved into `line`, so it holds
  // only the matched line itself.
  ContentSearchResult r{file, *data.line_number, {}, 1, "", {*data.lines->text}};
  r.line = std::move(*data.lines->text);
  if (const auto& first = data.first_submatch) {
    // ripgrep's start is a 0-based byte offset, and the column is 1-based: start 4 gives column 5.
    if (first->start) r.column = *first->start + 1;
    if (first->match && first->match->text) r.match = std::move(*first->match->text);
  }
  return r;
}

}  // namespace

Json FileSearchResult::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["name"] = name;
  j["type"] = type;
  j["filePath"] = file_path;
  return j;
}

Json ContentSearchResult::to_json() const {
  Json j = Json::object();
  j["filePath"] = file_path;
  j["lineNumber"] = line_number;
  j["line"] = line;
  j["column"] = column;
  j["match"] = match;
  j["context"] = context;
  return j;
}

// Writes the same keys as to_json directly into the string, without building a Json value per
// result.
void ContentSearchResult::append_json(std::string& out) const {
  using vq_infra::json::append_quoted;
  using vq_infra::json::append_u64;
  out += R"({"filePath":)";
  append_quoted(out, file_path);
  out += R"(,"lineNumber":)";
  append_u64(out, line_number);
  out += R"(,"line":)";
  append_quoted(out, line);
  out += R"(,"column":)";
  append_u64(out, column);
  out += R"(,"match":)";
  append_quoted(out, match);
  out += R"(,"context":[)";
  for (std::size_t i = 0; i < context.size(); ++i) {
    if (i > 0) out += ',';
    append_quoted(out, context[i]);
  }
  out += "]}";
}

void ContentMatches::add(ContentSearchResult result) {
  // results_json holds the items joined by commas with no brackets; a comma precedes every item
  // after the first.
  if (!results.empty()) results_json += ',';
  result.append_json(results_json);
  results.push_back(std::move(result));
}

SearchResult<Regex> build_search_regex(const std::string& query, bool case_sensitive,
                                       const std::optional<ContentOptions>& options) {
  std::string pattern;
  // The regex option wins over wholeWord. Otherwise the query is escaped so it matches literally,
  // and wholeWord wraps it as "\b<escaped>\b".
  if (option_bool(options, "regex") == true) {
    pattern = query;
  } else if (option_bool(options, "wholeWord") == true) {
    pattern = "\\b" + escape_regex(query) + "\\b";
  } else {
    pattern = escape_regex(query);
  }
  // Case-insensitive searches prefix the inline flag, giving for example "(?i)\b<escaped>\b".
  if (!case_sensitive) pattern = "(?i)" + pattern;
  auto re = Regex::compile(pattern);
  // A pattern that fails to compile is a 400 carrying the compiler's text.
  if (!re) return std::unexpected(SearchError{400, "Invalid regex pattern: " + re.error()});
  return std::move(*re);
}

SearchResult<std::vector<FileSearchResult>> library_search_files(const SearchQuery& q) {
  auto files = SearchService::walk_files(q.root, q.include_hidden, std::nullopt);
  if (!files) return std::unexpected(files.error());
  const std::string needle = q.case_sensitive ? q.query : lower(q.query);
  std::vector<FileSearchResult> out;
  for (const auto& path : *files) {
    std::string name = path.filename().string();
    // A name that is not UTF-8 is compared as empty.
    if (!vq_infra::text::is_valid_utf8(name)) name.clear();
    const std::string compared = q.case_sensitive ? name : lower(name);
    if (compared.find(needle) == std::string::npos) continue;
    const std::string rel = relative_text(path, q.root);
    out.push_back({rel, name, "file", rel});
    // The limit is checked after each hit, so the walk stops as soon as it is reached.
    if (out.size() >= q.limit) break;
  }
  return out;
}

SearchResult<ContentMatches> library_search_content(const SearchQuery& q,
                                                    const std::optional<ContentOptions>& options) {
  static const std::set<std::string> kTextExtensions = {".py",  ".js",   ".ts",  ".tsx", ".jsx", ".txt", ".md",
                                                        ".json", ".yaml", ".yml", ".html", ".css", ".scss", ".less",
                                                        ".java", ".go",   ".rs",  ".c",    ".cpp", ".h"};
  // Only files with these extensions are searched.
  auto files = SearchService::walk_files(q.root, q.include_hidden, kTextExtensions);
  if (!files) return std::unexpected(files.error());
  auto re = build_search_regex(q.query, q.case_sensitive, options);
  if (!re) return std::unexpected(re.error());
  const std::uint64_t max_size = option_uint(options, "maxFileSize").value_or(kDefaultMaxFileSize);
  ContentMatches out;
  std::string text;
  for (const auto& path : *files) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // Only a file known to be too large is skipped; when its size cannot be read, it is still
    // opened.
    if (!ec && size > max_size) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A read failure or invalid UTF-8 skips the file, and it is not counted.
    if (in.bad() || !vq_infra::text::is_valid_utf8(text)) continue;
    // Counts every text file read, with or without matches.
    ++out.files;
    const std::string rel = relative_text(path, q.root);
    const auto lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      std::size_t from = 0;
      std::optional<std::size_t> after_match;  // where the last non-empty match ended
      while (auto m = re->find(line, from)) {
        // Leftmost-first iteration: an empty match right where a non-empty
        // one ended is not a match of its own.
        if (m->end > m->start || after_match != m->start) {
          ContentSearchResult r{rel, i + 1, std::string(line), m->start + 1,
                                std::string(line.substr(m->start, m->end - m->start)), {}};
          // The context is always two lines on either side, clipped at the file's edges: a match
          // on line index 1 of 10 takes indexes 0 to 3.
          const std::size_t first = i >= 2 ? i - 2 : 0;
          const std::size_t last = std::min(lines.size() - 1, i + 2);
          for (std::size_t k = first; k <= last; ++k) r.context.emplace_back(lines[k]);
          out.add(std::move(r));
          // Returns as soon as the limit is reached, even in the middle of a line.
          if (out.results.size() >= q.limit) return out;
        }
        if (m->end > m->start) {
          from = m->end;
          after_match = m->end;
        } else {  // an empty match: step over one whole character
          // An empty match at the end of the line ends that line's search.
          if (m->end >= line.size()) break;
          // Steps past UTF-8 continuation bytes, so the next search starts on a character
          // boundary.
          from = m->end + 1;
          while (from < line.size() && (static_cast<unsigned char>(line[from]) & 0xC0) == 0x80) ++from;
        }
      }
    }
  }
  return out;
}

boost::asio::awaitable<SearchResult<std::vector<FileSearchResult>>> BinaryBackend::search_files(SearchQuery q) {
  VQ_DEBUG(kTarget, "[BinaryBackend] search_files: query={}", q.query);
  std::vector<std::string> args = {"--files", "--no-require-git"};
  if (q.include_hidden) args.push_back("--hidden");
  for (auto name : kListingExclusions) {
    // Two globs per name exclude the folder both at the root and at any depth.
    args.insert(args.end(), {"-g", "!" + std::string(name) + "/", "-g", "!**/" + std::string(name) + "/"});
  }
  auto child = start_rg(q.root, std::move(args), co_await boost::asio::this_coro::executor);
  if (!child) co_return std::unexpected(spawn_error(child.error(), true));
  auto* out = child->stdout_pipe();
  if (!out) co_return std::unexpected(SearchError{500, "Failed to capture ripgrep stdout"});
  const std::string needle = q.case_sensitive ? q.query : lower(q.query);
  std::vector<FileSearchResult> results;
  process::LineReader reader(*out);
  bool stopped_early = false;
  while (true) {
    // The limit is checked before reading, so ripgrep is stopped once the results are full rather
    // than drained.
    if (results.size() >= q.limit) {
      stopped_early = true;
      break;
    }
    auto line = co_await reader.next();
    // The end of output or a read failure ends the listing.
    if (!line || !*line) break;
    std::string name = file_name(**line);
    const std::string compared = q.case_sensitive ? name : lower(name);
    if (compared.find(needle) == std::string::npos) continue;
    // Both path and filePath keep ripgrep's printed relative path; only the name is used for
    // matching.
    results.push_back({**line, std::move(name), "file", **line});
  }
  co_await finish_rg(*child, stopped_early);
  co_return results;
}

boost::asio::awaitable<SearchResult<ContentMatches>> BinaryBackend::search_content(
    SearchQuery q, std::optional<ContentOptions> options) {
  VQ_DEBUG(kTarget, "[BinaryBackend] search_content: query={}", q.query);
  std::vector<std::string> args = {"--json", "--line-number", "--column", "--no-require-git"};
  if (!q.case_sensitive) args.push_back("-i");
  if (q.include_hidden) args.push_back("--hidden");
  // A context of 0 omits -C entirely.
  const std::uint64_t context = option_uint(options, "contextLines").value_or(kDefaultContextLines);
  if (context != 0) args.insert(args.end(), {"-C", std::to_string(context)});
  // The choice between regex, whole word and literal follows build_search_regex, with case handled
  // by -i.
  if (option_bool(options, "regex") == true) {
    args.push_back("--regexp");
  } else if (option_bool(options, "wholeWord") == true) {
    args.insert(args.end(), {"--word-regexp", "--regexp"});
  } else {
    args.insert(args.end(), {"--fixed-strings", "--regexp"});
  }
  // Always after --regexp, so a query that begins with "-" stays a pattern.
  args.push_back(q.query);
  for (auto name : kContentExclusions) args.insert(args.end(), {"-g", "!" + std::string(name) + "/"});

  auto child = start_rg(q.root, std::move(args), co_await boost::asio::this_coro::executor);
  if (!child) co_return std::unexpected(spawn_error(child.error(), false));
  auto* out = child->stdout_pipe();
  if (!out) co_return std::unexpected(SearchError{500, "Failed to capture ripgrep stdout"});
  ContentMatches matches;
  // ripgrep writes a file's messages together, and each match names its file:
  // a file begins where the path changes, so "begin" lines need no parse.
  std::string current;
  vq_infra::process::PipeLines lines(*out);
  bool stopped_early = false;
  bool more = true;
  while (true) {
    // Drains the lines already buffered before reading more from the pipe.
    while (matches.results.size() < q.limit) {
      auto line = lines.take();
      if (!line) break;
      // ripgrep writes "type" first; other lines need no parse.
      if (!line->starts_with(R"({"type":"match")")) continue;
      auto message = vq_infra::json::read<RgMessage>(*line);
      if (!message || message->type != "match" || !message->data.path || !message->data.path->text) continue;
      std::string& file = *message->data.path->text;
      // A file is counted when the first match arrives or the path changes, so files counts only
      // files with matches.
      if (matches.files == 0 || file != current) {
        current = std::move(file);
        ++matches.files;
      }
      if (auto r = read_match(message->data, current)) matches.add(std::move(*r));
    }
    if (matches.results.size() >= q.limit) {
      stopped_early = true;
      break;
    }
    if (!more) break;
    // When fill reports the end, the loop drains once more and then exits.
    more = co_await lines.fill();
  }
  // A read failure also kills ripgrep, since its output will no longer be read.
  co_await finish_rg(*child, stopped_early || lines.failed());
  co_return matches;
}

boost::asio::awaitable<SearchResult<std::vector<FileSearchResult>>> LibraryBackend::search_files(SearchQuery q) {
  VQ_DEBUG(kTarget, "[LibraryBackend] search_files: query={}", q.query);
  co_return co_await SearchService::search_files(std::move(q));
}

boost::asio::awaitable<SearchResult<ContentMatches>> LibraryBackend::search_content(
    SearchQuery q, std::optional<ContentOptions> options) {
  VQ_DEBUG(kTarget, "[LibraryBackend] search_content: query={}", q.query);
  // The query and options are moved into the job, which outlives this frame on the blocking
  // thread.
  auto job = [q = std::move(q), options = std::move(options)] { return library_search_content(q, options); };
  co_return co_await vq_infra::blocking(std::move(job));
}

boost::asio::awaitable<std::unique_ptr<SearchBackend>> select_backend() {
  const char* value = vq_infra::process::env_setting("USE_BINARY_TOOLS");
  // The comparison ignores case, so "FALSE" also selects the library backend.
  if (value && lower(value) == "false") {
    VQ_INFO(kTarget, "Using library search backend (USE_BINARY_TOOLS=false)");
    co_return std::make_unique<LibraryBackend>();
  }
  std::vector<std::string> argv = {"rg", "--version"};
  process::RunOptions options;
  // The probe's output is capped; only its exit status matters.
  options.max_output_bytes = 4096;
  auto probe = co_await process::run(std::move(argv), std::move(options));
  // A failed spawn or a non-success exit falls back to the library backend.
  if (probe && probe->status.success()) {
    VQ_INFO(kTarget, "Using binary search backend (ripgrep)");
    co_return std::make_unique<BinaryBackend>();
  }
  VQ_WARN(kTarget, "ripgrep not available, falling back to library backend");
  co_return std::make_unique<LibraryBackend>();
}

}  // namespace vq_server::services::search
