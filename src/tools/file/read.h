#pragma once
// read_file: one local file for the model, text by line range under a token
// budget, documents as extracted text.
#include "core/tools/tool.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vq_tools::file {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;

class ReadFileTool : public vq_core::tools::Tool {
 public:
  ReadFileTool(const std::filesystem::path& workspace, const std::vector<std::string>& allowed_paths,
               double token_factor);

  std::string name() const override { return "read_file"; }
  std::string description() const override;
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

  std::uint64_t max_tokens() const { return max_tokens_; }

 private:
  std::filesystem::path workspace_;
  std::vector<std::filesystem::path> allowed_paths_;
  std::uint64_t max_tokens_;
};

// What one pass over a text file gives: its line count, the selected lines
// cut to the token budget, and the token estimate of the selection.
struct TextScan {
  std::uint64_t total_lines = 0;
  std::uint64_t size = 0;
  std::string raw;            // the whole file, kept only while it fits the budget
  std::string selection;      // selected lines joined with "\n", kept only while it fits
  std::uint64_t selection_bytes = 0;
  std::string cut_content;    // the selection after the line-budget cut
  std::uint64_t cut_lines = 0;
  std::uint64_t cut_tokens = 0;
};

// Scans `path` once, selecting lines [first, last] (1-based, inclusive; last
// 0 means to the end). Errors: the file cannot be read or is not UTF-8.
std::optional<TextScan> scan_text_file(const std::filesystem::path& path, std::uint64_t first,
                                       std::uint64_t last, std::uint64_t max_tokens);

}  // namespace vq_tools::file
