/*
 * Adds the two things every new project gets after its content, each written through the project
 * folder rather than by plain paths. install_global_skills turns every failure into a log line,
 * while write_project_metadata reports a short error text for its caller to act on.
 */
#include "server/services/projects/setup.h"

#include <system_error>

#include "core/skills/global_bundle.h"
#include "infra/fs/beneath.h"
#include "server/services/projects/project_folder.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "infra/text/debug_form.h"

namespace vq_server::services::projects {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "vq_server::api::projects::lifecycle";
}

boost::asio::awaitable<void> install_global_skills(fs::path project) {
  // The detected platform is passed to the download and selects which global skills it fetches.
  const std::string platform = vq_core::skills::global_skill_platform();
  VQ_INFO(kTarget, "Detected global skill platform: {}", platform);
  // `folder` only names the destination in the success log line; the files go to the folder made
  // beneath the project.
  const fs::path folder = project / ".velquin" / ".skills" / "global";
  // Made beneath the project, so a `.velquin` that a cloned repository holds
  // as a link to elsewhere fails here instead of receiving the skills.
  auto real = vq_infra::fs::make_folder_beneath(project, ".velquin/.skills/global");
  if (!real) {
    VQ_WARN(kTarget, "Failed to download global skills to workspace: {}", real.error().message());
    co_return;
  }
  auto names = co_await vq_core::skills::download_global_skills(*real, platform);
  if (!names) {
    VQ_WARN(kTarget, "Failed to download global skills to workspace: {}", names.error());
  } else if (names->empty()) {
    // An empty list is logged as information, not as a failure.
    VQ_INFO(kTarget, "No global skills extracted for platform={}", platform);
  } else {
    VQ_INFO(kTarget, "Downloaded {} global skills to {}: {}", names->size(), folder.string(),
            vq_infra::text::debug_list(*names));
  }
}

boost::asio::awaitable<std::expected<void, std::string>> write_project_metadata(fs::path project,
                                                                                std::string project_id,
                                                                                std::optional<std::string> user_id) {
  // Beneath the project: a `.velquin` or `metadata.json` that a cloned
  // repository holds as a link to a file outside is refused, never written.
  auto root = open_project_folder(project);
  // Either the project folder cannot be opened or .velquin cannot be made inside it; both give the
  // same message.
  if (!root || root->create_directories(".velquin"))
    co_return std::unexpected(std::string("Failed to create .velquin directory"));
  vq_infra::json::Json metadata = vq_infra::json::Json::object();
  // An absent user_id is written as an empty string, so the file has both keys.
  metadata["user_id"] = user_id.value_or("");
  metadata["project_id"] = project_id;
  if (auto ec = root->replace_file(".velquin/metadata.json", vq_infra::json::to_string_pretty(metadata))) {
    VQ_WARN(kTarget, "metadata.json of project {} not written: {}", project_id, ec.message());
    co_return std::unexpected(std::string("Failed to write metadata.json"));
  }
  VQ_INFO(kTarget, "Written .velquin/metadata.json for project {}", project_id);
  co_return std::expected<void, std::string>{};
}

}  // namespace vq_server::services::projects
