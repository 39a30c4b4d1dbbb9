#include <boost/asio/this_coro.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

#include "infra/async/keyed_lock.h"
#include "infra/fs/beneath.h"
#include "infra/fs/confine.h"
#include "infra/log/log.h"
#include "server/api/agent_sse_output.h"
#include "server/api/agent_sse_routes.h"
#include "server/http/extract.h"
#include "server/middleware/json_extractor.h"

namespace vq_server::api::agent_sse {

namespace {

constexpr const char* kTarget = "vq_server::api::agent_sse";

std::string short_id(const char* prefix) {
  return prefix + boost::uuids::to_string(boost::uuids::random_generator()()).substr(0, 8);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string debug_text(const std::optional<std::string>& v) { return v ? "Some(" + Json(*v).dump() + ")" : "None"; }

std::string debug_form(const types::SSERequest& r) {
  return fmt::format(
      "SSERequest {{ org_id: {}, human_user_id: {}, session_id: {}, agent_id: {}, agent_engine: {}, agent_type: {}, "
      "chat_id: {}, app_id: {}, message_type: {}, message_id: {}, timestamp: {}, data: <{} bytes>, "
      "enable_structure_streaming: {}, streaming_field_filter: {}, restart_before_session: {}, "
      "restart_before_timestamp: {}, skip_checkpoint_restore: {}, enable_sensitive_filter: {} }}",
      Json(r.org_id).dump(), Json(r.human_user_id).dump(), Json(r.session_id).dump(), debug_text(r.agent_id),
      Json(r.agent_engine).dump(), Json(r.agent_type).dump(), Json(r.chat_id).dump(), debug_text(r.app_id),
      Json(r.message_type).dump(), debug_text(r.message_id), debug_text(r.timestamp),
      vq_infra::json::to_string(r.data).size(), r.enable_structure_streaming, debug_text(r.streaming_field_filter),
      debug_text(r.restart_before_session),
      r.restart_before_timestamp ? "Some(" + std::to_string(*r.restart_before_timestamp) + ")" : "None",
      r.skip_checkpoint_restore, r.enable_sensitive_filter);
}

// The request's data with its context completed for the agent.
Json forwarded_data(const types::SSERequest& r, std::int64_t start_ms) {
  Json data = r.data;
  if (!data.contains("context_info")) data["context_info"] = Json::object();
  Json& context = data["context_info"];
  if (context.is_object()) {
    context["chat_id"] = r.chat_id;
    context["human_user_id"] = r.human_user_id;
    context["session_id"] = r.session_id;
    context["message_id"] = r.message_id.value_or("");
    context["req_start_ms"] = start_ms;
  }
  return data;
}

// The agent message types a client may send; the others are the agent
// system's own (tool results, alerts) and would let a client forge them.
bool client_message_type(const Json& data) {
  auto it = data.find("message_type");
  if (it == data.end() || !it->is_string()) return true;
  const auto& type = it->get_ref<const std::string&>();
  return type == "user_request" || type == "direct_tool_execution";
}

Json connection_metadata(const types::SSERequest& r) {
  Json m = Json::object();
  m["agent_id"] = r.agent_id.value_or("");
  m["chat_id"] = r.chat_id;
  m["app_id"] = r.app_id.value_or("default_app");
  m["org_id"] = r.org_id;
  m["human_user_id"] = r.human_user_id;
  m["session_id"] = r.session_id;
  m["agent_type"] = r.agent_type;
  return m;
}

http::Response failure(unsigned status, const std::string& text) {
  VQ_ERROR(kTarget, "{}", text);
  return http::Response::text(status, text);
}

// The sessions of the connection that the new registration replaced give
// way: the one running here (older, as this instance takes one request of a
// connection at a time), and in Redis mode the one of the registration it
// replaced, wherever that runs: a takeover naming that registration stops
// it there (it lets go of what it registered, and only that).
asio::awaitable<void> take_over_connection(const std::string& connection_id, const queue::Registration& registration) {
  auto previous = SessionRegistry::global().find(connection_id);
  if (previous) co_await previous->supersede();
  const auto& replaced = registration.replaced;
  if (!replaced || (previous && previous->registration() == *replaced)) co_return;
  if (!queue::QueueManager::global().settings().redis_mode()) co_return;
  auto cancelled =
      co_await cancellation::CancellationManager::global().publish_cancel(connection_id, kSupersededReason, *replaced);
  if (!cancelled) VQ_WARN(kTarget, "Could not stop the earlier request of {}: {}", connection_id, cancelled.error());
}

// The session whose agent system has started serves the connection, unless
// a newer request took the connection over (here or, registered in the
// meantime, on another instance) or its signals were lost: then it gives
// way before its agent does anything.
enum class TakeUp { serving, superseded, lost };
asio::awaitable<TakeUp> take_up(const std::shared_ptr<AgentSession>& session, const AgentRouteState& state,
                                const asio::any_io_executor& ex) {
  const auto early = session->started();
  bool current = early == AgentSession::Interruption::None;
  // Awaited as a statement of its own: GCC 12 miscompiles a co_await inside a condition.
  if (current && queue::QueueManager::global().settings().redis_mode()) current = co_await session->still_registered();
  if (early == AgentSession::Interruption::Lost) {
    co_await session->on_signals_lost();
    co_return TakeUp::lost;
  }
  if (!current) {
    VQ_INFO(kTarget, "A newer request took over {} while this one started", session->connection_id());
    co_await session->supersede();
    co_return TakeUp::superseded;
  }
  SessionRegistry::global().add(session);
  session->close_unless_streamed(ex, state.unopened_stream_limit);
  co_return TakeUp::serving;
}

// One request at a time per connection id on this instance registers, finds
// the session it replaces and starts its own. Across instances the metadata
// store's swap names the registration each one replaced.
vq_infra::KeyedLock& connection_turns() {
  static auto* turns = new vq_infra::KeyedLock;
  return *turns;
}

// The workspace text of the request's agent configuration, empty when it
// names none; nothing without an agent configuration, which the
// configuration step then reports.
std::optional<std::string> requested_workspace(const Json& data) {
  const Json* v = &data;
  for (const char* key : {"context_info", "agent_config"}) {
    if (!v->is_object() || !v->contains(key)) return std::nullopt;
    v = &(*v)[key];
  }
  if (!v->is_object()) return std::nullopt;
  auto it = v->find("workspace");
  return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<std::filesystem::path, std::string> confined_workspace(const AgentRouteState& state,
                                                                     const std::string& text) {
  const auto base = vq_infra::fs::resolve_real(std::filesystem::absolute(state.projects_base));
  auto resolved = vq_infra::fs::confine(base, text);
  if (!resolved || text.empty() || vq_infra::fs::has_nul(text))
    return std::unexpected(fmt::format("Workspace '{}' is outside the projects folder", text));
  return *resolved;
}

asio::awaitable<http::Response> sse_request(std::shared_ptr<AgentRouteState> state, http::Request& req) {
  auto parsed = middleware::json_extractor::extract<types::SSERequest>(req);
  if (!parsed) co_return parsed.error().to_response();
  types::SSERequest request = std::move(*parsed);
  VQ_INFO(kTarget, "SSE agent request received: {}", debug_form(request));
  const std::int64_t start_ms = now_ms();
  if (!request.agent_id) request.agent_id = short_id("agent_");
  if (!request.message_id) request.message_id = short_id("msg_");
  const std::string connection_id = "agent_sse_" + request.session_id;
  if (!client_message_type(request.data))
    co_return http::Response::text(400, "Unsupported message_type: a client may send user_request or "
                                        "direct_tool_execution");

  if (request.restart_before_session || request.restart_before_timestamp) {
    auto answered = co_await restore_before_request(*state, request, *request.agent_id);
    if (answered) co_return std::move(*answered);
  }

  // The workspace is checked before anything is registered: a request that
  // names a folder outside the projects folder leaves nothing behind.
  std::expected<std::filesystem::path, std::string> workspace = std::filesystem::path();
  if (auto text = requested_workspace(request.data)) {
    // Refused, as the configuration's own default folder is not a project;
    // the answer names what is missing, not that default.
    if (text->empty())
      workspace = std::unexpected(std::string("The request's agent_config names no workspace"));
    else
      workspace = confined_workspace(*state, *text);
  }
  if (!workspace) co_return failure(400, "Failed to create AgentClientConfig: " + workspace.error());

  auto turn = co_await connection_turns().acquire(connection_id);
  asio::any_io_executor executor = state->agent_executor;
  if (!executor) executor = co_await asio::this_coro::executor;
  auto queue = queue::create_connection_queue(executor, connection_id);
  auto registered =
      co_await queue::QueueManager::global().register_queue(connection_id, queue, connection_metadata(request));
  if (!registered) co_return failure(500, "Failed to register queue: " + registered.error());
  co_await take_over_connection(connection_id, *registered);
  auto session = std::make_shared<AgentSession>(connection_id, queue);
  session->set_registration(registered->token);

  auto config = vq_core::planners::AgentClientConfig::from_message(request.to_json());
  if (!config) {
    // Nothing of a request that could not start stays registered.
    co_await session->end();
    co_await session->unregister();
    co_return failure(400, "Failed to create AgentClientConfig: " + config.error());
  }
  config->workspace = *workspace;

  auto shared_config = std::make_shared<const vq_core::planners::AgentClientConfig>(std::move(*config));
  auto output = make_output_callback(connection_id, shared_config, queue);
  auto started = co_await assemble_and_start(*state, shared_config, session, std::move(output));
  if (!started) {
    // Nothing of a request that could not start keeps listening, running or
    // registered.
    co_await session->end();
    co_await session->unregister();
    co_return std::move(started.error());
  }
  const TakeUp taken = co_await take_up(session, *state, executor);
  turn = vq_infra::KeyedLock::Turn();
  // The session ended and unregistered: no stream would find it.
  if (taken == TakeUp::lost) co_return failure(500, "Failed to start agent: the connection's signals were lost");

  if (taken == TakeUp::serving) {
    auto sent = session->system()->send_user_request(forwarded_data(request, start_ms));
    if (!sent) VQ_ERROR(kTarget, "Agent task error: {}", "Failed to send message: " + sent.error());
  }

  VQ_INFO(kTarget, "Created agent {} for chat {}", *request.agent_id, request.chat_id);
  Json answer = Json::object();
  answer["connection_id"] = connection_id;
  answer["agent_id"] = *request.agent_id;
  answer["sse_endpoint"] = "/sse/stream/" + connection_id;
  co_return http::Response::json(200, vq_infra::json::to_string(answer));
}

namespace {

struct CancelRequest {
  static constexpr std::string_view json_name = "CancelRequest";
  std::string session_id;
  std::string reason = "user_cancelled";
  static CancelRequest read_json(vq_infra::json::RecordReader& r) {
    CancelRequest c;
    c.session_id = r.required<std::string>("session_id");
    c.reason = r.field<std::string>("reason", "user_cancelled");
    return c;
  }
};

}  // namespace

asio::awaitable<http::Response> cancel_request(http::Request& req) {
  auto body = http::read_json_body<CancelRequest>(req);
  if (!body) co_return std::move(body.error());
  const std::string connection_id = "agent_sse_" + body->session_id;
  VQ_INFO(kTarget, "Cancel request received: session_id={}, reason={}", body->session_id, body->reason);
  auto published = co_await cancellation::CancellationManager::global().publish_cancel(connection_id, body->reason);
  if (!published) co_return failure(500, "Failed to publish cancellation: " + published.error());
  Json answer = Json::object();
  answer["status"] = "cancel_sent";
  answer["connection_id"] = connection_id;
  answer["cancel_id"] = published->cancel_id;
  answer["timestamp"] = vq_core::agent_system::rfc3339_utc(published->timestamp);
  answer["message"] = "Cancel signal sent to all instances";
  co_return http::Response::json(200, vq_infra::json::to_string(answer));
}

http::Router routes(std::shared_ptr<AgentRouteState> state) {
  http::Router router;
  router.post("/api/agent/sse/request",
              [state](http::Request& req) -> asio::awaitable<http::Response> { return sse_request(state, req); });
  router.get("/sse/stream/:connection_id", [state](http::Request& req) -> asio::awaitable<http::Response> {
    return sse_stream(state, std::string(req.param("connection_id")));
  });
  router.post("/api/agent/cancel", [](http::Request& req) { return cancel_request(req); });
  return router;
}

}  // namespace vq_server::api::agent_sse
