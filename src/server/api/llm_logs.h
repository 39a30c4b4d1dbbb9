#pragma once
// The request-log endpoints under /api/llm-logs: usage statistics with
// optional request details, overall totals, one session's running totals,
// and per-chat statistics for up to 100 chats. They only read, through the
// process-wide request logger.
#include "server/http/router.h"

namespace vq_server::api::llm_logs {

http::Router routes();

}  // namespace vq_server::api::llm_logs
