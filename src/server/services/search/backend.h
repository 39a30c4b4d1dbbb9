#pragma once
// The two interchangeable ways to search a project: ripgrep (BinaryBackend)
// and an in-process walk with regular expressions (LibraryBackend).
// select_backend picks one for each use; nothing is cached between calls.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/json/json.h"
#include "server/services/search/regex.h"

namespace vq_server::services::search {

using vq_infra::json::Json;

// An HTTP status with the text that goes with it.
struct SearchError {
  std::uint16_t status = 500;
  std::string message;
};

template <class T>
using SearchResult = std::expected<T, SearchError>;

struct FileSearchResult {
  std::string path;
  std::string name;
  std::string type = "file";
  std::string file_path;
  Json to_json() const;
};

struct ContentSearchResult {
  std::string file_path;
  std::uint64_t line_number = 0;
  std::string line;
  std::uint64_t column = 0;
  std::string match;
  std::vector<std::string> context;
  Json to_json() const;
  // Appends the text to_string(to_json()) would give, without building the
  // value: a broad search answers tens of thousands of these.
  void append_json(std::string& out) const;
};

// The request's contentOptions, passed through as they came.
using ContentOptions = std::map<std::string, Json>;

struct ContentMatches {
  std::vector<ContentSearchResult> results;
  std::uint64_t files = 0;  // files with a match (ripgrep) or files read (built-in)
  // The results as answer text, comma-separated, written as each one is
  // added: a broad search's answer is then mostly written while ripgrep is
  // still searching, not after it.
  std::string results_json;

  void add(ContentSearchResult result);
};

struct SearchQuery {
  std::filesystem::path root;
  std::string query;
  bool case_sensitive = false;
  bool include_hidden = false;
  std::uint64_t limit = 100;
};

class SearchBackend {
 public:
  virtual ~SearchBackend() = default;
  virtual boost::asio::awaitable<SearchResult<std::vector<FileSearchResult>>> search_files(SearchQuery q) = 0;
  virtual boost::asio::awaitable<SearchResult<ContentMatches>> search_content(
      SearchQuery q, std::optional<ContentOptions> options) = 0;
  virtual std::string name() const = 0;
};

class BinaryBackend final : public SearchBackend {
 public:
  boost::asio::awaitable<SearchResult<std::vector<FileSearchResult>>> search_files(SearchQuery q) override;
  boost::asio::awaitable<SearchResult<ContentMatches>> search_content(SearchQuery q,
                                                                      std::optional<ContentOptions> options) override;
  std::string name() const override { return "binary(ripgrep)"; }
};

class LibraryBackend final : public SearchBackend {
 public:
  boost::asio::awaitable<SearchResult<std::vector<FileSearchResult>>> search_files(SearchQuery q) override;
  boost::asio::awaitable<SearchResult<ContentMatches>> search_content(SearchQuery q,
                                                                      std::optional<ContentOptions> options) override;
  std::string name() const override { return "library(walkdir+regex)"; }
};

// USE_BINARY_TOOLS=false (any case) gives the built-in back end; otherwise
// ripgrep when `rg --version` runs, else the built-in one.
boost::asio::awaitable<std::unique_ptr<SearchBackend>> select_backend();

// The content pattern: the escaped query (or the query itself with
// `regex`), "\b" around it with `wholeWord`, "(?i)" in front unless case
// sensitive. Failure: (400, "Invalid regex pattern: ...").
SearchResult<Regex> build_search_regex(const std::string& query, bool case_sensitive,
                                       const std::optional<ContentOptions>& options);

// The built-in searches, blocking; the back end runs them off the I/O threads.
SearchResult<std::vector<FileSearchResult>> library_search_files(const SearchQuery& q);
SearchResult<ContentMatches> library_search_content(const SearchQuery& q, const std::optional<ContentOptions>& options);

}  // namespace vq_server::services::search
