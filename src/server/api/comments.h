#pragma once
// The comment endpoints under /api/coding: list, create and reply to threads,
// edit, like and delete items, move and delete threads.
#include <memory>

#include "server/http/router.h"
#include "server/services/shared.h"

namespace vq_server::api::comments {

http::Router routes(std::shared_ptr<const ProjectPathState> state);

}  // namespace vq_server::api::comments
