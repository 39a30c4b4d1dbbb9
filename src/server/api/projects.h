#pragma once
// The project endpoints under /api/coding: creation (plain and as an event
// stream), agent profile files, background deletion, and cross-project copy
// and move.
#include <filesystem>
#include <memory>

#include "server/http/router.h"

namespace vq_server::services::projects {
class ProjectDeletionManager;
}

namespace vq_server::api::projects {

struct ProjectsRouterState {
  std::filesystem::path base_path;
  std::shared_ptr<services::projects::ProjectDeletionManager> deletion_manager;
};

http::Router routes(std::shared_ptr<const ProjectsRouterState> state);
// The copy and move endpoints; they reach only paths inside `base_path`.
http::Router cross_project_routes(std::shared_ptr<const ProjectsRouterState> state);

}  // namespace vq_server::api::projects
