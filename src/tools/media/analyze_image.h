#pragma once
// analyze_image: one picture (URL or workspace file) described by a vision
// model; four models are tried in a fixed order through the shared router.
#include "core/tools/tool.h"
#include "tools/media/media_input.h"

#include <memory>
#include <string>

namespace vq_tools::media {

using vq_core::tools::CancelFlag;
using vq_core::tools::ToolOutcome;

class ImageUnderstandingTool : public vq_core::tools::Tool {
 public:
  explicit ImageUnderstandingTool(MediaFetcher fetcher) : fetcher_(std::move(fetcher)) {}

  std::string name() const override { return "analyze_image"; }
  std::string description() const override {
    return "Analyze and understand image content from URL or local file path";
  }
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  MediaFetcher fetcher_;
  mutable RouterCell router_;
};

// The prompt of an analysis type; anything unknown is "general".
std::string image_prompt(const std::string& analysis_type);

}  // namespace vq_tools::media
