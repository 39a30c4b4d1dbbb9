#pragma once
// Which media tools a tool set gets. The vision tools always exist; each
// image generator needs its services' settings (object storage: COS_SECRET_ID,
// COS_SECRET_KEY, COS_BUCKET; Volcengine: VOLC_ACCESS_KEY_ID,
// VOLC_SECRET_ACCESS_KEY, VOLC_VISUAL_ENDPOINT; image service:
// IMAGE_GEN_API_BASE) and is left out without them.
#include "core/tools/registry.h"

#include <filesystem>

namespace vq_tools::media {

void register_analyze_image(vq_core::tools::ToolRegistry& registry, const std::filesystem::path& workspace);
// image_generator, then nanobanana_image_generator.
void register_image_generators(vq_core::tools::ToolRegistry& registry, const std::filesystem::path& workspace);
void register_analyze_video(vq_core::tools::ToolRegistry& registry, const std::filesystem::path& workspace);

}  // namespace vq_tools::media
