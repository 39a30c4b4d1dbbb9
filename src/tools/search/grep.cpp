/*
 * Searches file contents with ripgrep and returns matches that are ranked and bounded by a token
 * budget. execute builds the command line with grep_arguments and reads ripgrep's JSON event
 * stream line by line: a "begin" opens an OpenFile, "context" and "match" events fill it, and an
 * "end" turns it into a file record through close_file. score_line scores each match line, files
 * rank by the mean score of their matches, and truncate_matches_to_tokens keeps the longest prefix
 * that fits the budget. In files_only mode ripgrep prints bare paths, each becoming a record with
 * score 1.0, and no JSON is parsed.
 */
#include "tools/search/grep.h"

#include "core/utils/utf8.h"
#include "infra/async/blocking.h"
#include "infra/log/log.h"
#include "tools/search/ripgrep.h"

// PCRE2 needs the code unit width defined before pcre2.h is included; 8 selects the byte-based
// UTF-8 API that WholeWord uses.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

namespace vq_tools::search {
namespace {

namespace asio = boost::asio;
using vq_core::tools::ToolError;
using vq_core::tools::ToolResult;
constexpr const char* kTarget = "vq_tools::search::grep";
// Byte limit for the trimmed line_content of each match, cut at a character boundary.
constexpr std::size_t kLineContentLimit = 200;

// The query as a whole word, case-folded unless asked otherwise.
class WholeWord {
 public:
  // The query is matched as literal text because every listed metacharacter is escaped, so a regex
  // query such as "def \w+" earns the whole-word bonus only where that literal text appears. The c
  // != '\0' test is needed because strchr also finds the string's terminating NUL.
  WholeWord(const std::string& query, bool case_sensitive) {
    std::string pattern = case_sensitive ? "" : "(?i)";
    pattern += "(\\b";
    for (char c : query) {
      if (std::strchr("\\.+*?()|[]{}^$#&-~", c) && c != '\0') pattern += '\\';
      pattern += c;
    }
    // Word boundaries on both sides are judged by Unicode word characters because PCRE2_UCP is
    // set.
    pattern += ")\\b";
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                              &err, &offset, nullptr));
    // When compilation fails, code_ stays null and no match data is created; matches then returns
    // false instead of failing.
    if (code_) data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
  }
  bool matches(std::string_view text) const {
    if (!code_ || !data_) return false;
    // PCRE2_NO_UTF_CHECK skips validation, so callers must pass valid UTF-8, which score_line
    // checks first. One match data block is reused on every call, so a WholeWord serves one caller
    // at a time.
    return pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_UTF_CHECK,
                       data_.get(), nullptr) >= 0;
  }

 private:
  struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
  };
  struct DataFree {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
  };
  std::unique_ptr<pcre2_code, CodeFree> code_;
  std::unique_ptr<pcre2_match_data, DataFree> data_;
};

// Gives 4.5 for a definition marker plus a whole-word hit, 3.0 for a marker alone, 2.5 for a
// whole-word hit alone, and 1.0 otherwise. Markers are plain substrings, so "the type of" counts
// as a definition through "type ". A null word gives no whole-word bonus.
double score_line(std::string_view text, const WholeWord* word) {
  bool definition = false;
  for (const char* marker : {"def ", "class ", "function ", "const ", "interface ", "type "})
    if (text.find(marker) != std::string_view::npos) definition = true;
  const bool whole = word && vq_core::utils::is_valid_utf8(text) && word->matches(text);
  if (definition) return whole ? 4.5 : 3.0;
  return whole ? 2.5 : 1.0;
}

// One line that ripgrep reported for the open file: either a scored match or a context line whose
// score stays 0.
struct LineRecord {
  bool match;
  std::uint64_t line_number;
  std::string text;
  double score = 0;
};

// The file between a "begin" and its "end". `seen` holds the line numbers already stored as
// matches, so a repeated match event for one line is kept once.
struct OpenFile {
  std::string path;
  std::vector<LineRecord> lines;
  std::set<std::uint64_t> seen;
};

// Turns an "end" event's file into a file record, or nothing without matches.
std::optional<Json> close_file(const OpenFile& file, std::uint64_t context_lines) {
  struct Match {
    Json record;
    double score;
    std::size_t order;
  };
  std::vector<Match> matches;
  // Context comes from neighbouring stored records, not from line numbers: up to context_lines
  // records before and after, skipping other matches. With context_lines 2 and records [c10, c11,
  // m12, c13, c14], the context of m12 is all five texts joined by newlines; with context_lines 0
  // it is null.
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    const auto& l = file.lines[i];
    if (!l.match) continue;
    Json context = nullptr;
    if (context_lines) {
      std::string text;
      const std::size_t from = i >= context_lines ? i - context_lines : 0;
      for (std::size_t k = from; k < i; ++k)
        if (!file.lines[k].match) text += file.lines[k].text + "\n";
      text += l.text;
      for (std::size_t k = i + 1; k <= i + context_lines && k < file.lines.size(); ++k)
        if (!file.lines[k].match) text += "\n" + file.lines[k].text;
      context = text;
    }
    Json m = Json::object();
    m["line_number"] = l.line_number;
    m["line_content"] = std::string(vq_core::utils::truncate_at_char_boundary(vq_core::utils::trim_whitespace(l.text), kLineContentLimit));
    m["score"] = l.score;
    m["context"] = std::move(context);
    matches.push_back({std::move(m), l.score, matches.size()});
  }
  if (matches.empty()) return std::nullopt;
  // The stable sort puts the best-scored matches first, which with_matches relies on when it keeps
  // only the leading part.
  std::ranges::stable_sort(matches, [](const Match& a, const Match& b) { return a.score > b.score; });
  double sum = 0;
  Json list = Json::array();
  for (auto& m : matches) {
    sum += m.score;
    list.push_back(std::move(m.record));
  }
  Json record = Json::object();
  record["file"] = file.path;
  record["matches"] = std::move(list);
  // The file's score is the mean of its match scores: matches at 4.5 and 1.0 give 2.75.
  record["score"] = sum / static_cast<double>(matches.size());
  record["match_count_in_file"] = matches.size();
  // Both counts start equal; with_matches later lowers total_matches_in_file to the number of
  // matches kept.
  record["total_matches_in_file"] = matches.size();
  return record;
}

// Estimates four bytes of compact JSON per token, never below 1: 10 bytes give 2 and 3 bytes give
// 1.
std::uint64_t estimate(const Json& list) {
  return std::max<std::uint64_t>(list.dump().size() / 4, 1);
}

// Keeps the first m matches; m must not exceed the record's match count.
Json with_matches(Json record, std::size_t m) {
  Json cut = Json::array();
  for (std::size_t i = 0; i < m; ++i) cut.push_back(record["matches"][i]);
  record["matches"] = std::move(cut);
  record["total_matches_in_file"] = m;
  return record;
}

}  // namespace

// Used by both search tools' validate and execute.
bool has_text_query(const Json& params) {
  return params.is_object() && params.contains("query") && params["query"].is_string();
}

std::vector<std::string> include_globs(const std::string& include_pattern) {
  std::string pattern = include_pattern;
  if (pattern.find('[') != std::string::npos && pattern.find(']') != std::string::npos) {
    std::string out;
    std::size_t i = 0;
    while (i < pattern.size()) {
      const auto close = pattern[i] == '[' ? pattern.find(']', i + 1) : std::string::npos;
      if (close != std::string::npos && close > i + 1) {
        out += '*';
        i = close + 1;
      } else {
        out += pattern[i++];
      }
    }
    pattern = std::move(out);
  }
  for (std::size_t open = pattern.find('{'); open != std::string::npos; open = pattern.find('{', open + 1)) {
    const auto close = pattern.find('}', open + 1);
    if (close == std::string::npos) break;
    if (close == open + 1) continue;
    const std::string before = pattern.substr(0, open), after = pattern.substr(close + 1);
    const std::string inner = pattern.substr(open + 1, close - open - 1);
    std::vector<std::string> globs;
    std::size_t start = 0;
    while (true) {
      const auto comma = inner.find(',', start);
      globs.push_back(before + inner.substr(start, comma - start) + after);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return globs;
  }
  return {pattern};
}

// In files_only mode ripgrep prints only paths, so neither --json nor -C is passed and
// context_lines has no effect. Each include glob gets its own "-g", and the exclude pattern
// becomes one negated "-g !".
std::vector<std::string> grep_arguments(const GrepOptions& o) {
  std::vector<std::string> args{"--hidden", "--no-require-git"};
  if (o.files_only) {
    if (!o.case_sensitive) args.push_back("-i");
    args.push_back("--files-with-matches");
  } else {
    args.push_back("--json");
    if (!o.case_sensitive) args.push_back("-i");
    if (o.context_lines != 0) {
      args.push_back("-C");
      args.push_back(std::to_string(o.context_lines));
    }
  }
  if (!o.include_pattern.empty())
    for (auto& g : include_globs(o.include_pattern)) {
      args.push_back("-g");
      args.push_back(std::move(g));
    }
  add_folder_exclusions(args, {"node_modules", ".git", "__pycache__", ".pytest_cache", ".vscode", ".idea", "dist",
                               "build", ".svn", "logs", "logs1", "temp", "tmp", ".next"});
  if (!o.exclude_pattern.empty()) {
    args.push_back("-g");
    args.push_back("!" + o.exclude_pattern);
  }
  // After -e the query is always the pattern, even when it starts with "-".
  args.push_back("-e");
  args.push_back(o.query);
  return args;
}

// Returns an empty cut with nothing kept when there are no records; otherwise the records must
// already be ranked, because only a leading part survives.
TokenCut truncate_matches_to_tokens(Json records, std::uint64_t max_tokens) {
  TokenCut cut;
  const std::size_t n = records.size();
  if (n == 0) return cut;
  // The compact text of a prefix is "[" + its records joined by "," + "]",
  // so each record is written once and prefixes are measured by sums.
  std::vector<std::uint64_t> bytes_before(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) bytes_before[i + 1] = bytes_before[i] + records[i].dump().size();
  auto prefix_tokens = [&](std::size_t k) {
    // k is always at least 1 here, since the search starts at lo = 1; with k = 0 the k - 1 term
    // would wrap around.
    return std::max<std::uint64_t>((2 + bytes_before[k] + (k - 1)) / 4, 1);
  };
  // Token counts never fall as k grows, so a binary search finds the longest prefix that fits.
  // With records of 100, 200 and 300 bytes and max_tokens 80: k = 1 gives 25, k = 2 gives
  // (2+300+1)/4 = 75 and k = 3 gives 151, so two records are kept, dropped is true and
  // actual_tokens is 75.
  std::size_t lo = 1, hi = n, best = 0;
  while (lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (prefix_tokens(mid) <= max_tokens) {
      best = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (best > 0) {
    cut.actual_tokens = prefix_tokens(best);
    cut.dropped = best < n;
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(best), records.end());
    cut.kept = std::move(records);
    return cut;
  }
  // Reached when even the first record is over budget. That record alone is kept with as many
  // leading matches as fit, but at least one, so actual_tokens can exceed max_tokens. A files_only
  // record has no matches and is kept whole. A max_tokens of 0 always lands here, since every
  // estimate is at least 1.
  Json first = records[0];
  const std::size_t count = first["matches"].is_array() ? first["matches"].size() : 0;
  if (count > 0) {
    std::size_t mlo = 1, mhi = count, m = 0;
    while (mlo <= mhi) {
      const std::size_t mid = mlo + (mhi - mlo) / 2;
      if (estimate(Json::array({with_matches(first, mid)})) <= max_tokens) {
        m = mid;
        mlo = mid + 1;
      } else {
        mhi = mid - 1;
      }
    }
    if (m == 0) m = 1;
    first = with_matches(std::move(first), m);
    first["was_truncated_internally"] = m < count;
  }
  cut.kept = Json::array({std::move(first)});
  cut.actual_tokens = estimate(cut.kept);
  // dropped reports lost records only; lost matches within the kept file show as
  // was_truncated_internally.
  cut.dropped = n > 1;
  return cut;
}

// The budget is token_factor × 500000, clamped at zero: 0.1 gives 50000, and a negative factor
// gives 0.
GrepSearchTool::GrepSearchTool(std::filesystem::path workspace, double token_factor)
    : workspace_(std::move(workspace)),
      max_tokens_(static_cast<std::uint64_t>(std::max(0.0, token_factor * 500000.0))) {}

std::string GrepSearchTool::description() const {
  return "Fast text/regex search in files. Searches file contents for exact matches or patterns. Best for: finding "
         "function/variable names, specific code patterns, string literals. Tips: 1) Be specific with "
         "include_pattern to avoid searching too many files. 2) Use single file or directory paths when possible "
         "(faster than **/*.ext). 3) Returns actual code snippets with context lines for review.";
}

Json GrepSearchTool::parameters() const {
  Json props = Json::object();
  props["query"] = {
      {"type", "string"},
      {"description",
       "Exact text or regex pattern to search for. Plain text examples: 'create_agent', 'BaseTool', 'import "
       "pandas'. Regex examples: 'def \\w+_handler', 'class .*Agent', 'import.*tensorflow'. Note: Code is in "
       "English, so use English terms (e.g., 'function' not '\u51fd\u6570'). Special chars in regex: \\w (word), "
       "\\d (digit), .* (any chars), + (one or more)."}};
  props["case_sensitive"] = {{"type", "boolean"},
                             {"description",
                              "Whether to match case exactly (default: false). True for exact matches like "
                              "'BaseTool', false for flexible search like 'basetool'."},
                             {"default", false}};
  props["include_pattern"] = {
      {"type", "string"},
      {"description",
       "File path or glob pattern specifying which files to search. BE SPECIFIC to avoid searching too many files!\n"
       "Examples by specificity (prefer top options):\n"
       "1. Single file: 'src/services/auth.py', 'app/[locale]/page.tsx'\n"
       "2. Directory: 'src/services/**/*.py', 'app/components/**/*.{tsx,jsx}'\n"
       "3. Module/Package: 'backend/**/*.java', 'frontend/**/*.js'\n"
       "4. File type in path: 'src/**/*.{py,pyi}', 'tests/**/*_test.go'\n"
       "5. All of type: '**/*.py' (slower), '**/*.{js,jsx,ts,tsx}' (slower)\n"
       "6. Multiple types: '*.{py,java,js,go}' (AVOID - searches entire project)\n"
       "Tips:\n"
       "- If user selected a file, prefer that file or its directory\n"
       "- Use project structure: backend/*, frontend/*, lib/*, tests/*\n"
       "- Brackets like [locale] are auto-converted to wildcards\n"
       "- Brace expansion works: {py,pyi}, {java,kt}, {ts,tsx,js,jsx}"},
      {"default", "*"}};
  props["exclude_pattern"] = {{"type", "string"},
                              {"description",
                               "File pattern to exclude from search. Examples: '*.pyc' (compiled files), 'test_*' "
                               "(skip tests), '*/migrations/*' (skip migrations)."},
                              {"default", ""}};
  props["files_only"] = {{"type", "boolean"},
                         {"description",
                          "Return only filenames containing matches, not the match details (default: false). Use "
                          "true for quick file discovery, false for detailed matches."},
                         {"default", false}};
  props["context_lines"] = {
      {"type", "integer"}, {"description", "Number of context lines to include around matches"}, {"default", 2}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"query"});
  return schema;
}

asio::awaitable<ToolOutcome> GrepSearchTool::execute(Json params, CancelFlag) const {
  const auto start = std::chrono::steady_clock::now();
  if (!params.is_object()) co_return std::unexpected(ToolError{"Parameters must be an object"});
  if (!has_text_query(params)) co_return std::unexpected(ToolError{"query must be a string"});
  const std::string query = params["query"].get<std::string>();
  // An option counts as true only when it is the JSON boolean true. Non-string patterns fall back
  // to their defaults.
  auto flag = [&](const char* k) { return params.contains(k) && params[k].is_boolean() && params[k].get<bool>(); };
  auto text = [&](const char* k, const char* def) {
    return params.contains(k) && params[k].is_string() ? params[k].get<std::string>() : std::string(def);
  };
  const bool case_sensitive = flag("case_sensitive");
  const bool files_only = flag("files_only");
  const std::string include = text("include_pattern", "*");
  const std::string exclude = text("exclude_pattern", "");
  const std::uint64_t context_lines = vq_core::tools::u64_param(params, "context_lines").value_or(2);

  const auto args = grep_arguments({query, case_sensitive, include, exclude, files_only, context_lines});
  VQ_INFO(kTarget, "[grep_search] ripgrep command: {} | cwd: {}", ripgrep_command_text(args), workspace_.string());

  std::optional<WholeWord> word;
  // Whole-word scoring only applies to match records, so files_only mode builds no pattern.
  if (!files_only) word.emplace(query, case_sensitive);
  std::set<std::string> seen_paths;
  Json records = Json::array();
  std::optional<OpenFile> current;
  auto on_line = [&](std::string_view line) {
    // Each non-blank output line is a path, and every record scores 1.0, so the later ranking
    // keeps ripgrep's order.
    if (files_only) {
      std::string path = vq_core::utils::trim_whitespace(line);
      if (path.empty()) return;
      seen_paths.insert(path);
      Json r = Json::object();
      r["file"] = std::move(path);
      r["score"] = 1.0;
      records.push_back(std::move(r));
      return;
    }
    // rg writes the type first; "end" and "summary" events carry nothing we
    // read, so they are recognised without parsing the whole line.
    if (line.starts_with(R"({"type":"end")")) {
      // Closing flushes the open file; a file with no stored matches yields no record.
      if (current)
        if (auto r = close_file(*current, context_lines)) records.push_back(std::move(*r));
      current.reset();
      return;
    }
    if (line.starts_with(R"({"type":"summary")")) return;
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) return;
    const auto type = event.value("type", std::string());
    const auto& data = event["data"];
    if (type == "begin") {
      // A "begin" without a path.text string leaves current empty, so that file's lines are
      // ignored until the next begin.
      if (data.is_object() && data.contains("path") && data["path"].is_object() && data["path"].contains("text") &&
          data["path"]["text"].is_string()) {
        std::string path = data["path"]["text"].get<std::string>();
        seen_paths.insert(path);
        current = OpenFile{std::move(path), {}, {}};
      }
    } else if ((type == "context" || type == "match") && current) {
      // A missing line number counts as 0, and missing line text counts as empty.
      std::uint64_t number = 0;
      if (data.is_object() && data.contains("line_number") && data["line_number"].is_number_integer())
        number = data["line_number"].get<std::uint64_t>();
      std::string line_text;
      if (data.is_object() && data.contains("lines") && data["lines"].is_object() && data["lines"].contains("text") &&
          data["lines"]["text"].is_string())
        line_text = data["lines"]["text"].get<std::string>();
      while (!line_text.empty() && line_text.back() == '\n') line_text.pop_back();
      // Trailing newlines were stripped just above, so neither line_content nor context carries
      // line ends.
      if (type == "context") {
        current->lines.push_back({false, number, std::move(line_text)});
      } else if (current->seen.insert(number).second) {
        const double score = score_line(line_text, word ? &*word : nullptr);
        current->lines.push_back({true, number, std::move(line_text), score});
      }
    } else if (type == "end") {
      if (current)
        if (auto r = close_file(*current, context_lines)) records.push_back(std::move(*r));
      current.reset();
    }
  };
  auto exit = co_await run_ripgrep(args, workspace_, on_line);
  // Records gathered by on_line are kept when ripgrep exits with a code, which the exit-code check
  // below relies on.
  if (!exit) co_return std::unexpected(ToolError{exit.error()});
  const std::string short_query = vq_core::utils::truncate_with_ellipsis(query, 50);
  // rg exits with 2 on its own failures (a bad pattern, say); with nothing
  // found that is an error, not an empty result.
  if (exit->code == 2 && records.empty()) {
    std::string reason = vq_core::utils::trim_whitespace(exit->stderr_text);
    if (reason.empty()) reason = "exit code 2";
    co_return ToolResult::make_error("", "ripgrep failed: " + reason)
        .with_display(fmt::format("[grep_search] '{}': ripgrep failed", short_query));
  }

  // Files are ranked through an index list, so each record is moved once and ties keep ripgrep's
  // file order.
  std::vector<std::pair<double, std::size_t>> order;
  for (std::size_t i = 0; i < records.size(); ++i) order.emplace_back(records[i]["score"].get<double>(), i);
  std::ranges::stable_sort(order, [](const auto& a, const auto& b) { return a.first > b.first; });
  Json sorted = Json::array();
  for (auto& [_, i] : order) sorted.push_back(std::move(records[i]));

  const std::size_t before = sorted.size();
  const std::uint64_t max_tokens = max_tokens_;
  // The lambda owns `sorted` and a copy of the budget, so the blocking job refers to no local
  // variable of this coroutine.
  auto run_cut = [sorted = std::move(sorted), max_tokens]() mutable {
    return truncate_matches_to_tokens(std::move(sorted), max_tokens);
  };
  TokenCut cut = co_await vq_infra::blocking(std::move(run_cut));

  std::uint64_t total_matches = 0;
  bool internally = false;
  for (const auto& r : cut.kept) {
    if (files_only) continue;
    total_matches += r["total_matches_in_file"].get<std::uint64_t>();
    // Set when the single kept file lost matches; it switches the display to the truncated form
    // even when no file was dropped.
    if (r.contains("was_truncated_internally") && r["was_truncated_internally"].get<bool>()) internally = true;
  }
  // files_only records carry no match counts, so their total is the number of kept files.
  if (files_only) total_matches = cut.kept.size();
  const std::size_t kept = cut.kept.size();
  std::string display;
  if (files_only)
    display = cut.dropped ? fmt::format("[grep_search] '{}': {} files found (truncated from {} files, {}/{} tokens)",
                                        short_query, kept, before, cut.actual_tokens, max_tokens)
                          : fmt::format("[grep_search] '{}': {} files ({}/{} tokens)", short_query, kept,
                                        cut.actual_tokens, max_tokens);
  else
    display = cut.dropped || internally
                  ? fmt::format("[grep_search] '{}': {} matches in {} files (truncated, {}/{} tokens)", short_query,
                                total_matches, kept, cut.actual_tokens, max_tokens)
                  : fmt::format("[grep_search] '{}': {} matches in {} files ({}/{} tokens)", short_query,
                                total_matches, kept, cut.actual_tokens, max_tokens);
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  VQ_INFO(kTarget, "[grep_search] query='{}' | pattern='{}' | files={}->{} | tokens={}/{} | truncated={} | {:.2f}ms",
          query, include, before, kept, cut.actual_tokens, max_tokens, cut.dropped, static_cast<double>(elapsed_ms));

  Json data = Json::object();
  data["query"] = query;
  data["results"] = std::move(cut.kept);
  data["total_matches"] = total_matches;
  data["case_sensitive"] = case_sensitive;
  data["files_only"] = files_only;
  data["context_lines"] = context_lines;
  // files_searched counts the distinct paths ripgrep reported; files_with_matches is the record
  // count before truncation.
  data["files_searched"] = seen_paths.size();
  data["files_with_matches"] = before;
  data["was_truncated"] = cut.dropped;
  data["actual_tokens"] = cut.actual_tokens;
  data["max_tokens"] = max_tokens;
  auto r = ToolResult::make_success("", std::move(data)).with_display(display);
  r.execution_time = static_cast<double>(elapsed_ms) / 1000.0;
  co_return r;
}

}  // namespace vq_tools::search
