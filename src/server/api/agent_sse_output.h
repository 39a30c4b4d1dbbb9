#pragma once
// The only way agent output leaves the agent system: each message for the
// user is enriched with the request's ids and put into the connection's
// queue as compact JSON; a completed Claude turn is recorded, and the end of
// a conversation saves a checkpoint of the session's file changes.
#include <memory>
#include <string>

#include "core/agent_system/user_entity.h"
#include "core/planners/agent_config.h"
#include "infra/json/json.h"
#include "server/queue/connection_queue.h"

namespace vq_server::api::agent_sse {

using Json = vq_infra::json::Json;

// The message as the client receives it; `message_id` is made for every
// message but streaming fragments.
Json enrich_output(const vq_core::planners::AgentClientConfig& config, const Json& message);

// Output goes to `queue`, the queue this request registered: a newer request
// on the same connection gets a queue of its own and never this agent's output.
// The configuration's workspace is where checkpoints are saved.
vq_core::agent_system::OutputCallback make_output_callback(
    std::string connection_id, std::shared_ptr<const vq_core::planners::AgentClientConfig> config,
    std::shared_ptr<queue::ConnectionQueue> queue);

}  // namespace vq_server::api::agent_sse
