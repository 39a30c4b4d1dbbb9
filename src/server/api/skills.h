#pragma once
// The 21 skills endpoints under "/api/coding/skills/": listings, install
// (enable), sync, disable, the market (publish, unpublish, pull), the store
// side of enable and sync, and the store operations this server answers 501.
// In local mode the store operations go to the remote skill service.
#include <memory>

#include "server/http/router.h"
#include "server/services/shared.h"

namespace vq_server::api::skills {

// `state` bounds the projects that `X-Project-Path` may name.
http::Router routes(std::shared_ptr<const ProjectPathState> state);

}  // namespace vq_server::api::skills
