#pragma once
// nanobanana_image_generator: images from a prompt (optionally guided by
// reference images) made by the image task service and published to object
// storage; answered with their public URLs.
#include "core/tools/tool.h"
#include "tools/media/image_service.h"

#include <memory>
#include <string>

namespace vq_tools::media {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;

class NanoBananaImageGeneratorTool : public vq_core::tools::Tool {
 public:
  NanoBananaImageGeneratorTool(std::filesystem::path workspace,
                               std::shared_ptr<const vq_infra::object_storage::CosUploader> uploader,
                               std::unique_ptr<ImageGenerationBackend> backend);

  std::string name() const override { return "nanobanana_image_generator"; }
  std::string description() const override;
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  std::string model_ = "google.nanobanana-pro";
  std::shared_ptr<const vq_infra::object_storage::CosUploader> uploader_;
  PictureStore store_;
  std::unique_ptr<ImageGenerationBackend> backend_;
  bool keep_local_file_ = false;
};

// The request the arguments make (no ranges are checked).
ImageBackendRequest nanobanana_request(const std::string& model, const Json& params);

}  // namespace vq_tools::media
