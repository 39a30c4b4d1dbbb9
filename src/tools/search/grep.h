#pragma once
// grep_search: content search over the workspace through ripgrep, scored,
// grouped by file and cut to a token budget.
#include "core/tools/tool.h"

#include <filesystem>

namespace vq_tools::search {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;

// Shared by both search tools: true when "query" is a string.
bool has_text_query(const Json& params);

class GrepSearchTool : public vq_core::tools::Tool {
 public:
  GrepSearchTool(std::filesystem::path workspace, double token_factor);

  std::string name() const override { return "grep_search"; }
  std::string description() const override;
  Json parameters() const override;
  bool validate(const Json& params) const override { return has_text_query(params); }
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  std::filesystem::path workspace_;
  std::uint64_t max_tokens_;
};

// The include globs: "[x]" groups become "*" and the first "{a,b}" group
// expands into one glob per alternative.
std::vector<std::string> include_globs(const std::string& include_pattern);

struct GrepOptions {
  std::string query;
  bool case_sensitive = false;
  std::string include_pattern = "*";
  std::string exclude_pattern;
  bool files_only = false;
  std::uint64_t context_lines = 2;
};
// ripgrep's arguments for one search; the query comes last, after "-e".
std::vector<std::string> grep_arguments(const GrepOptions& options);

struct TokenCut {
  Json kept = Json::array();
  bool dropped = false;
  std::uint64_t actual_tokens = 0;
};
// Keeps the longest prefix of sorted file records that fits the budget; a
// lone record over it keeps as many leading matches as fit.
TokenCut truncate_matches_to_tokens(Json records, std::uint64_t max_tokens);

}  // namespace vq_tools::search
