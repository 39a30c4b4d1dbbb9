#pragma once
// The project walk of the built-in searches, and the searches the endpoints
// run in process: by file name and by symbol definition.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <set>

#include "infra/fs/beneath.h"
#include "server/services/search/backend.h"

namespace vq_server::services::search {

struct SymbolSearchResult {
  std::string symbol_name;
  std::string symbol_type;
  std::string file_path;
  std::uint64_t line_number = 0;
  std::string line;
  std::uint32_t match_score = 100;
  Json to_json() const;
};

namespace SearchService {

// Every file the built-in searches look at, depth first in the order the
// file system lists each folder, without following links. Blocking.
SearchResult<std::vector<std::filesystem::path>> walk_files(const std::filesystem::path& root, bool include_hidden,
                                                            const std::optional<std::set<std::string>>& extensions);

// The built-in file search, whatever back end select_backend would choose.
boost::asio::awaitable<SearchResult<std::vector<FileSearchResult>>> search_files(SearchQuery q);
boost::asio::awaitable<SearchResult<std::vector<SymbolSearchResult>>> search_symbols(SearchQuery q);

}  // namespace SearchService

// The path of `file` below `root` as text ("/"-separated), or the full path
// when it does not lie below.
std::string relative_text(const std::filesystem::path& file, const std::filesystem::path& root);

// The text of `file`, a path walk_files gave below `walked_root`, read beneath
// `root` (that folder, opened): false when it is not UTF-8, holds more than
// `max_bytes`, or cannot be read. A link or a FIFO put in its place since the
// walk leads nowhere and holds nothing up.
bool read_walked_text(const vq_infra::fs::Beneath& root, const std::filesystem::path& walked_root,
                      const std::filesystem::path& file, std::string& out, std::uint64_t max_bytes = UINT64_MAX);

// Splits at line feeds, dropping one carriage return at each line's end; no
// empty last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vq_server::services::search
