#pragma once
// System endpoints: health.
#include "server/http/message.h"

namespace vq_server::api::system {

// GET /health: {"status":"ok"}.
http::Handler health_handler();

}  // namespace vq_server::api::system
