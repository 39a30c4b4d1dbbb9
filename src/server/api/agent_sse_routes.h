#pragma once
// The handlers and stages of the agent session API (internal to its files).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "server/api/agent_sse.h"
#include "server/api/agent_sessions.h"
#include "server/http/message.h"
#include "server/types/requests.h"

namespace vq_server::api::agent_sse {

asio::awaitable<http::Response> sse_stream(std::shared_ptr<AgentRouteState> state, std::string connection_id);
asio::awaitable<http::Response> sse_request(std::shared_ptr<AgentRouteState> state, http::Request& req);
asio::awaitable<http::Response> cancel_request(http::Request& req);

// The workspace text of `data.context_info.agent_config`, resolved under the
// projects folder (links followed); the error is the answer's text.
std::expected<std::filesystem::path, std::string> confined_workspace(const AgentRouteState& state,
                                                                     const std::string& text);

// The restore before a request: nothing (go on), or the answer to give.
asio::awaitable<std::optional<http::Response>> restore_before_request(const AgentRouteState& state,
                                                                      const types::SSERequest& request,
                                                                      const std::string& agent_id);

// Tools, conversation, prompter, planner and engine; listeners in place; the
// agent system started. The answer to give when a stage fails.
asio::awaitable<std::expected<void, http::Response>> assemble_and_start(
    const AgentRouteState& state, std::shared_ptr<const vq_core::planners::AgentClientConfig> config,
    std::shared_ptr<AgentSession> session, vq_core::agent_system::OutputCallback output);

}  // namespace vq_server::api::agent_sse
