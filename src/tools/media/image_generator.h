#pragma once
// image_generator: a picture drawn by the Volcengine text-to-image model from
// a prompt and an aspect ratio, kept in the workspace only until it is
// published to object storage, answered with its public URL.
#include "core/tools/tool.h"
#include "infra/object_storage/cos_uploader.h"
#include "tools/media/picture_store.h"
#include "tools/media/volcengine.h"

#include <memory>
#include <string>

namespace vq_tools::media {

using vq_core::tools::CancelFlag;
using vq_core::tools::ToolOutcome;

class ImageGeneratorTool : public vq_core::tools::Tool {
 public:
  ImageGeneratorTool(std::filesystem::path workspace, std::shared_ptr<const VolcengineClient> volcengine,
                     std::shared_ptr<const vq_infra::object_storage::CosUploader> uploader,
                     bool keep_local_file = false);

  std::string name() const override { return "image_generator"; }
  std::string description() const override {
    return "Generate high-quality images from text descriptions using Volcengine JiMeng AI. Supports multiple "
           "aspect ratios (1:1, 4:3, 3:2, 16:9, 21:9), automatically uploads to Tencent Cloud COS and returns image "
           "URL.";
  }
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  struct Generated {
    std::string task_id;
    std::string url;
  };
  boost::asio::awaitable<std::expected<Generated, std::string>> generate(std::string prompt,
                                                                        std::string aspect_ratio) const;

  std::shared_ptr<const VolcengineClient> volcengine_;
  std::shared_ptr<const vq_infra::object_storage::CosUploader> uploader_;
  PictureStore store_;
  bool keep_local_file_;
};

}  // namespace vq_tools::media
