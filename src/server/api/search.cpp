/*
 * Serves the project search endpoints. Each handler reads its JSON body and resolves the project
 * directory through prepare, runs file, symbol or content searches, and writes the results. search
 * runs the requested searches one after another, with the built-in LibraryBackend for content.
 * unified-search-v2 runs them concurrently on selected backends and adds per-search latencies.
 * Both gather into Combined, which records each search's failure under "errors" rather than
 * failing the request and writes the answer text by hand. file-search and symbol-search share
 * single_search with its cap of 500.
 */
#include "server/api/search.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "infra/json/direct_writer.h"
#include "infra/log/log.h"
#include "infra/text/utf8.h"
#include "server/http/extract.h"
#include "server/services/search/search_service.h"

namespace vq_server::api::search {
namespace {

namespace svc = vq_server::services::search;
namespace SearchService = svc::SearchService;
using boost::asio::experimental::awaitable_operators::operator&&;
using svc::SearchQuery;
using vq_infra::json::Json;
using vq_infra::json::RecordReader;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "vq_server::api::search";
// The limit of the single-search endpoints, applied however large maxResults is.
constexpr std::uint64_t kSingleSearchCap = 500;
// Each search of the combined endpoints stops here whatever `maxResults`
// asks: one request could otherwise build an answer of hundreds of MB.
constexpr std::uint64_t kCombinedSearchCap = 10'000;

struct SearchRequest {
  static constexpr std::string_view json_name = "SearchRequest";
  std::string query;
  std::vector<std::string> search_types;
  bool case_sensitive = false;
  bool include_hidden = false;
  // Defaults to 100 when maxResults is absent. The combined endpoints later cap it at
  // kCombinedSearchCap.
  std::uint64_t max_results = 100;
  std::optional<svc::ContentOptions> content_options;

  static SearchRequest read_json(RecordReader& r) {
    SearchRequest s;
    s.query = r.required<std::string>("query");
    s.search_types = r.required<std::vector<std::string>>("searchTypes");
    s.case_sensitive = r.field<bool>("caseSensitive", false);
    s.include_hidden = r.field<bool>("includeHidden", false);
    s.max_results = r.field<std::uint64_t>("maxResults", 100);
    r.field<std::optional<std::vector<std::string>>>("fileTypes", std::nullopt);
    r.field<std::optional<std::map<std::string, Json>>>("symbolOptions", std::nullopt);
    s.content_options = r.field<std::optional<svc::ContentOptions>>("contentOptions", std::nullopt);
    return s;
  }
  // An exact, case-sensitive match: "Files" does not select the file search.
  bool wants(std::string_view type) const {
    return std::find(search_types.begin(), search_types.end(), type) != search_types.end();
  }
  SearchQuery to_query(const std::filesystem::path& root) const {
    // Example: maxResults 50000 yields a query limited to 10000, and maxResults 20 stays 20.
    return {root, query, case_sensitive, include_hidden, std::min(max_results, kCombinedSearchCap)};
  }
};

struct BasicSearchQuery {
  static constexpr std::string_view json_name = "BasicSearchQuery";
  std::string query;
  bool case_sensitive = false;
  bool include_hidden = false;
  std::uint64_t max_results = 100;

  static BasicSearchQuery read_json(RecordReader& r) {
    BasicSearchQuery b;
    b.query = r.required<std::string>("query");
    b.case_sensitive = r.field<bool>("caseSensitive", false);
    b.include_hidden = r.field<bool>("includeHidden", false);
    b.max_results = r.field<std::uint64_t>("maxResults", 100);
    return b;
  }
};

// Whole milliseconds since start, truncated. The steady clock keeps the count non-negative.
std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

template <class T>
Json to_array(const std::vector<T>& items) {
  Json out = Json::array();
  // Each element must provide to_json.
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// What the combined searches gather before they answer.
struct Combined {
  std::vector<svc::SymbolSearchResult> symbols;
  svc::ContentMatches content;
  std::vector<svc::FileSearchResult> files;
  Json errors = Json::object();

  // A failure leaves files empty and records its message under "fileSearch", so the other searches
  // still answer.
  void take_files(svc::SearchResult<std::vector<svc::FileSearchResult>> r) {
    if (r) {
      files = std::move(*r);
    } else {
      VQ_WARN(kTarget, "File search failed: {}", r.error().message);
      errors["fileSearch"] = r.error().message;
    }
  }
  void take_symbols(svc::SearchResult<std::vector<svc::SymbolSearchResult>> r) {
    if (r) {
      symbols = std::move(*r);
    } else {
      VQ_WARN(kTarget, "Symbol search failed: {}", r.error().message);
      errors["symbolSearch"] = r.error().message;
    }
  }
  void take_content(svc::SearchResult<svc::ContentMatches> r) {
    if (r) {
      content = std::move(*r);
    } else {
      VQ_WARN(kTarget, "Content search failed: {}", r.error().message);
      errors["contentSearch"] = r.error().message;
    }
  }
  // Sums the counts of all three kinds, so a search that was not requested adds 0.
  std::uint64_t total() const { return symbols.size() + content.results.size() + files.size(); }
  // Some search stopped at the cap while the request asked for more.
  bool cut_by_cap(std::uint64_t requested) const {
    if (requested <= kCombinedSearchCap) return false;
    return std::max({symbols.size(), content.results.size(), files.size()}) >= kCombinedSearchCap;
  }

  // The answer's text, written directly: a broad content search holds tens
  // of thousands of results, and a Json value for each would cost more than
  // reading them from ripgrep. `extra` members follow the standard ones.
  std::string answer(const std::string& query, std::uint64_t duration, const Json& extra = Json::object()) const {
    std::string out;
    // Reserves room for the pre-built content text plus about a kilobyte for the rest.
    out.reserve(1024 + content.results_json.size());
    out += R"({"success":true,"query":)";
    vq_infra::json::append_quoted(out, query);
    out += R"(,"totalResults":)";
    append_number(out, total());
    out += R"(,"searchDuration":)";
    append_number(out, duration);
    out += R"(,"results":{"symbols":)";
    append_array(out, symbols);
    out += R"(,"content":[)";
    // The content results arrive already serialized and are spliced in as they are, between the
    // brackets written around them.
    out += content.results_json;
    out += R"(],"files":)";
    append_array(out, files);
    out += R"(},"stats":{"symbolsFound":)";
    append_number(out, symbols.size());
    out += R"(,"contentMatches":)";
    append_number(out, content.results.size());
    out += R"(,"filesFound":)";
    append_number(out, files.size());
    out += R"(,"filesScanned":)";
    // The number of files the content search scanned, which stays at its default when no content
    // search ran.
    append_number(out, content.files);
    out += '}';
    // Left out entirely, not null, when every search succeeded.
    if (!errors.empty()) {
      out += R"(,"errors":)";
      out += vq_infra::json::to_string(errors);
    }
    // Members are appended verbatim, so a key that repeats a standard one appears twice in the
    // text.
    for (const auto& [key, value] : extra.items()) {
      out += ',';
      vq_infra::json::append_quoted(out, key);
      out += ':';
      out += vq_infra::json::to_string(value);
    }
    out += '}';
    return out;
  }

 private:
  static void append_number(std::string& out, std::uint64_t n) {
    // 24 characters hold any 64-bit unsigned value, which has at most 20 digits.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  }
  template <class T>
  static void append_array(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      // Each element is turned into a Json value and back to text one at a time, so only content
      // skips that cost.
      out += vq_infra::json::to_string(items[i].to_json());
    }
    out += ']';
  }
};

using State = std::shared_ptr<const ProjectPathState>;

template <class T>
struct Prepared {
  T body;
  std::filesystem::path dir;
};

template <class T>
std::expected<Prepared<T>, http::Response> prepare(const http::Request& req, const ProjectPathState& state) {
  auto body = http::read_json_body<T>(req);
  if (!body) return std::unexpected(std::move(body.error()));
  auto dir = services::shared::resolve_project_dir(req.headers, state);
  if (!dir) return std::unexpected(dir.error().to_response());
  return Prepared<T>{std::move(*body), std::move(*dir)};
}

http::Response json_answer(const Json& body) { return http::Response::json(200, vq_infra::json::to_string(body)); }
http::Response answer_text(std::string text) { return http::Response::json(200, std::move(text)); }

http::Handler search(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto p = prepare<SearchRequest>(req, *state);
    if (!p) co_return std::move(p.error());
    const auto start = Clock::now();
    const SearchRequest& body = p->body;
    Combined c;
    const SearchQuery query = body.to_query(p->dir);
    // The searches run one after another here, so searchDuration is their sum.
    if (body.wants("files")) {
      auto task = SearchService::search_files(query);
      c.take_files(co_await std::move(task));
    }
    if (body.wants("symbol")) {
      auto task = SearchService::search_symbols(query);
      c.take_symbols(co_await std::move(task));
    }
    if (body.wants("content")) {
      // The content search always uses the built-in library backend, whatever select_backend would
      // choose.
      svc::LibraryBackend builtin;
      auto task = builtin.search_content(query, body.content_options);
      c.take_content(co_await std::move(task));
    }
    const auto duration = millis_since(start);
    VQ_INFO(kTarget, "Search completed: query='{}', results={}, duration={}ms", body.query, c.total(), duration);
    Json extra = Json::object();
    // The flag is added only when true. Otherwise the member is absent, not false.
    if (c.cut_by_cap(body.max_results)) extra["isPartialResult"] = true;
    co_return answer_text(c.answer(body.query, duration, extra));
  };
}

// One search of unified-search-v2 with its own time; a search not asked for
// finishes at once with nothing.
template <class T>
struct Timed {
  // Left empty for a search that was not asked for, so take_* is skipped and the answer has no
  // error for it.
  std::optional<svc::SearchResult<T>> result;
  std::uint64_t ms = 0;
};

template <class T, class F>
asio::awaitable<Timed<T>> timed(bool wanted, F run) {
  Timed<T> out;
  // run is never called for an unwanted search, which is what keeps the null backend pointers
  // below from being used.
  if (!wanted) co_return out;
  const auto start = Clock::now();
  auto task = run();
  out.result = co_await std::move(task);
  out.ms = millis_since(start);
  co_return out;
}

http::Handler unified_search_v2(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto p = prepare<SearchRequest>(req, *state);
    if (!p) co_return std::move(p.error());
    const auto start = Clock::now();
    const SearchRequest& body = p->body;
    // This backend is used only for the name in the log line. Each wanted search gets its own
    // backend from a separate call.
    auto named = co_await svc::select_backend();
    std::unique_ptr<svc::SearchBackend> file_backend, content_backend;
    if (body.wants("files")) file_backend = co_await svc::select_backend();
    if (body.wants("content")) content_backend = co_await svc::select_backend();

    const SearchQuery query = body.to_query(p->dir);
    // These capture by reference. That holds because the awaited && below completes before the
    // handler's locals go out of scope.
    auto run_files = [&] { return file_backend->search_files(query); };
    auto run_symbols = [&] { return SearchService::search_symbols(query); };
    auto run_content = [&] { return content_backend->search_content(query, body.content_options); };
    auto file_task = timed<std::vector<svc::FileSearchResult>>(body.wants("files"), run_files);
    auto symbol_task = timed<std::vector<svc::SymbolSearchResult>>(body.wants("symbol"), run_symbols);
    auto content_task = timed<svc::ContentMatches>(body.wants("content"), run_content);
    // Runs the three timed searches concurrently and resumes when all have finished.
    auto all = std::move(file_task) && std::move(symbol_task) && std::move(content_task);
    auto [files, symbols, content] = co_await std::move(all);

    Combined c;
    if (files.result) c.take_files(std::move(*files.result));
    if (symbols.result) c.take_symbols(std::move(*symbols.result));
    if (content.result) c.take_content(std::move(*content.result));
    const auto duration = millis_since(start);
    VQ_INFO(kTarget,
            "Optimized search completed: backend={}, query='{}', results={}, latency={}ms (file: {}ms, content: "
            "{}ms, symbol: {}ms)",
            named->name(), body.query, c.total(), duration, files.ms, content.ms, symbols.ms);
    Json latency = Json::object();
    latency["file_search_ms"] = files.ms;
    latency["content_search_ms"] = content.ms;
    latency["symbol_search_ms"] = symbols.ms;
    // Always reported as 0.
    latency["index_lookup_ms"] = 0;
    Json extra = Json::object();
    extra["_latency"] = std::move(latency);
    if (c.cut_by_cap(body.max_results)) extra["isPartialResult"] = true;
    co_return answer_text(c.answer(body.query, duration, extra));
  };
}

// file-search and symbol-search: a blank query is refused, the limit capped
// at 500, and a failed search answered with its own status and text.
template <class Search, class Fill>
http::Handler single_search(State state, Search run, const char* log_format, Fill fill) {
  return [state, run, log_format, fill](http::Request& req) -> asio::awaitable<http::Response> {
    auto p = prepare<BasicSearchQuery>(req, *state);
    if (!p) co_return std::move(p.error());
    const BasicSearchQuery& body = p->body;
    // A query made only of white space counts as blank.
    if (vq_infra::text::trim_white_space(body.query).empty())
      co_return http::Response::text(400, "Search query is required");
    // Example: maxResults 1000 becomes 500, and maxResults 0 becomes 0, which makes every answer
    // partial.
    const std::uint64_t limit = std::min(body.max_results, kSingleSearchCap);
    const auto start = Clock::now();
    auto task = run(SearchQuery{p->dir, body.query, body.case_sensitive, body.include_hidden, limit});
    auto found = co_await std::move(task);
    // Unlike the combined endpoints, a failure ends the request with the search's own status and
    // message.
    if (!found) co_return http::Response::text(found.error().status, found.error().message);
    // The format comes from the caller at run time, so its three placeholders must match the
    // project id, the query and the count.
    VQ_INFO(kTarget, fmt::runtime(log_format), req.param("project_id"), body.query, found->size());
    Json answer = Json::object();
    answer["success"] = true;
    answer["results"] = to_array(*found);
    answer["totalFound"] = found->size();
    // Partial means the search reached the limit. Example: maxResults 500 with exactly 500 files
    // found reports isPartialResult true even if no more exist.
    fill(answer, millis_since(start), found->size() >= limit);
    co_return json_answer(answer);
  };
}

http::Handler file_search(State state) {
  return single_search(
      state, [](SearchQuery q) { return SearchService::search_files(std::move(q)); },
      "File search completed for project {}: query='{}', results={}", [](Json& answer, std::uint64_t ms, bool partial) {
        answer["searchDuration"] = ms;
        answer["isPartialResult"] = partial;
      });
}

http::Handler symbol_search(State state) {
  return single_search(
      state, [](SearchQuery q) { return SearchService::search_symbols(std::move(q)); },
      "Symbol search completed for project {}: query='{}', results={}",
      [](Json& answer, std::uint64_t ms, bool partial) {
        // Always 0, and lspLatency always null, for symbol search.
        answer["filesScanned"] = 0;
        answer["searchDuration"] = ms;
        answer["isPartialResult"] = partial;
        answer["lspLatency"] = nullptr;
      });
}

}  // namespace

// Every route takes the project id from the path. Handlers pass the request to
// resolve_project_dir, which reads the request headers.
http::Router routes(std::shared_ptr<const ProjectPathState> state) {
  http::Router r;
  r.post("/projects/:project_id/search", search(state));
  r.post("/projects/:project_id/unified-search-v2", unified_search_v2(state));
  r.post("/projects/:project_id/file-search", file_search(state));
  r.post("/projects/:project_id/symbol-search", symbol_search(state));
  return r;
}

}  // namespace vq_server::api::search
