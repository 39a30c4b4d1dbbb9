#pragma once
// The agent session API: POST /api/agent/sse/request starts an agent on a
// chat and names the event stream; GET /sse/stream/:connection_id streams the
// agent's output as server-sent events; POST /api/agent/cancel stops it.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "server/api/agent_engines.h"
#include "server/http/router.h"

namespace vq_core::llm {
class LLMRegistry;
}
namespace vq_core::conversation {
class ConversationService;
}
namespace vq_agent_coding::prompter {
class ProfileDownloads;
}

namespace vq_server::api::agent_sse {

struct AgentRouteState {
  std::shared_ptr<vq_core::llm::LLMRegistry> llm_registry;
  // Absent when the conversation database could not be opened.
  std::shared_ptr<vq_core::conversation::ConversationService> conversation_service;
  // Where agent systems run; the request's own loop when unset, as the server
  // leaves it: the agent's model call then goes out from that loop without
  // curl, and a session's memory stays with fewer threads.
  boost::asio::any_io_executor agent_executor;
  // A request's workspace must lie under this folder.
  std::filesystem::path projects_base;
  // The planning agent every non-Claude request runs.
  PlanningAgentFactory planning_agent = builtin_planning_agent();
  // How long a stream whose client left early waits for the client to come
  // back before the connection counts as closed.
  std::chrono::milliseconds disconnect_grace{std::chrono::seconds(5)};
  // A stream with nothing to send writes a comment this often.
  std::chrono::milliseconds keepalive{std::chrono::seconds(15)};
  // A session whose stream nobody has opened by then ends: the lifetime of
  // the connection's metadata, after which no instance could serve it.
  std::chrono::milliseconds unopened_stream_limit{std::chrono::seconds(900)};
  // Fetches the coding agent's missing profile files for every session;
  // none: nothing is fetched.
  std::shared_ptr<vq_agent_coding::prompter::ProfileDownloads> profile_downloads;
};

http::Router routes(std::shared_ptr<AgentRouteState> state);

}  // namespace vq_server::api::agent_sse
