#pragma once
// The search endpoints under /api/coding: the combined searches (search,
// unified-search-v2) and the single ones (file-search, symbol-search).
#include <memory>

#include "server/http/router.h"
#include "server/services/shared.h"

namespace vq_server::api::search {

http::Router routes(std::shared_ptr<const ProjectPathState> state);

}  // namespace vq_server::api::search
