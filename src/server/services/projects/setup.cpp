#include "server/services/projects/setup.h"

#include <fstream>
#include <system_error>

#include "core/skills/global_bundle.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "infra/text/debug_form.h"

namespace vq_server::services::projects {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "vq_server::api::projects::lifecycle";
}

boost::asio::awaitable<void> install_global_skills(fs::path project) {
  const std::string platform = vq_core::skills::global_skill_platform();
  VQ_INFO(kTarget, "Detected global skill platform: {}", platform);
  const fs::path folder = project / ".velquin" / ".skills" / "global";
  auto names = co_await vq_core::skills::download_global_skills(folder, platform);
  if (!names) {
    VQ_WARN(kTarget, "Failed to download global skills to workspace: {}", names.error());
  } else if (names->empty()) {
    VQ_INFO(kTarget, "No global skills extracted for platform={}", platform);
  } else {
    VQ_INFO(kTarget, "Downloaded {} global skills to {}: {}", names->size(), folder.string(),
            vq_infra::text::debug_list(*names));
  }
}

boost::asio::awaitable<std::expected<void, std::string>> write_project_metadata(fs::path project,
                                                                                std::string project_id,
                                                                                std::optional<std::string> user_id) {
  const fs::path folder = project / ".velquin";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return std::unexpected(std::string("Failed to create .velquin directory"));
  vq_infra::json::Json metadata = vq_infra::json::Json::object();
  metadata["user_id"] = user_id.value_or("");
  metadata["project_id"] = project_id;
  const std::string text = vq_infra::json::to_string_pretty(metadata);
  {
    std::ofstream out(folder / "metadata.json", std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) co_return std::unexpected(std::string("Failed to write metadata.json"));
  }
  VQ_INFO(kTarget, "Written .velquin/metadata.json for project {}", project_id);
  co_return std::expected<void, std::string>{};
}

}  // namespace vq_server::services::projects
