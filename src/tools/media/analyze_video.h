#pragma once
// analyze_video: one video (URL or workspace file, at most 100 MiB) sent
// inline to a single video-capable model.
#include "core/tools/tool.h"
#include "tools/media/media_input.h"

#include <memory>
#include <string>

namespace vq_tools::media {

using vq_core::tools::CancelFlag;
using vq_core::tools::ToolOutcome;

class VideoUnderstandingTool : public vq_core::tools::Tool {
 public:
  explicit VideoUnderstandingTool(MediaFetcher fetcher) : fetcher_(std::move(fetcher)) {}

  std::string name() const override { return "analyze_video"; }
  std::string description() const override {
    return "Analyze and understand video content from URL or local file path. Supports videos up to 10 minutes. "
           "Sends entire video directly to LLM for analysis.";
  }
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  MediaFetcher fetcher_;
  mutable RouterCell router_;
};

std::string video_prompt(const std::string& analysis_type);
// "{:.2f}MB" of a byte count.
std::string megabytes(std::uint64_t bytes);

}  // namespace vq_tools::media
