#pragma once
// file_search: files of the workspace by name or path fragment, listed by
// ripgrep and ranked by fixed weights.
#include "core/tools/tool.h"

#include <filesystem>

namespace vq_tools::search {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;

class FileSearchTool : public vq_core::tools::Tool {
 public:
  explicit FileSearchTool(std::filesystem::path workspace) : workspace_(std::move(workspace)) {}

  std::string name() const override { return "file_search"; }
  std::string description() const override;
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  std::filesystem::path workspace_;
};

// The query's terms: lower-cased, split at runs of ",", white space, "/", "\", ".", "_", "-".
std::vector<std::string> query_terms(const std::string& normalized_query);
// The score of one listed path, or nothing when no term occurs in it.
std::optional<double> score_path(const std::string& path, const std::vector<std::string>& terms);
// "{} B", "{:.1} KB" or "{:.1} MB".
std::string size_text(std::uint64_t bytes);

}  // namespace vq_tools::search
