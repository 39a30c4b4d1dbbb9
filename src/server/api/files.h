#pragma once
// The file endpoints under "/api/coding/projects/:project_id/": tree, list,
// content, upload, create, delete, rename and downloads.
#include <memory>

#include "server/http/router.h"
#include "server/services/shared.h"

namespace vq_server::api::files {

// The fifteen file routes, in the route table's order. The caller applies
// the 100 MiB body limit and nests them under "/api/coding".
http::Router routes(std::shared_ptr<const ProjectPathState> state);

}  // namespace vq_server::api::files
