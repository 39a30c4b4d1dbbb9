#pragma once
// The scheduled-task API nested under /api/v1 in local mode.
#include <memory>

#include "server/http/router.h"

namespace vq_trigger {
struct TriggerManager;
}

namespace vq_server::api::triggers {

http::Router routes(std::shared_ptr<const vq_trigger::TriggerManager> manager);

}  // namespace vq_server::api::triggers
