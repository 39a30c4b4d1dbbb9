#pragma once
// The git endpoints under /api/coding: git-status, commit, commits,
// file-diff, checkout and git-cleanup. Every outcome of the git work is a 200
// JSON answer with `success`; only an unreadable request or an unknown
// project folder gets another status.
#include <memory>

#include "server/http/router.h"
#include "server/services/shared.h"

namespace vq_server::api::git {

http::Router routes(std::shared_ptr<const ProjectPathState> state);

}  // namespace vq_server::api::git
