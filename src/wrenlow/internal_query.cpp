/*
 * Runs the SDK side of the control protocol over a shared transport. send_control_request gives
 * each outgoing request a fresh id and registers it in PendingRequests before writing. It then
 * waits for either the matching response or a timer. handle_control_messages is the reader loop.
 * It hands each control_response to route_response, which passes it to PendingRequests, and
 * dispatches each incoming request by subtype to the permission callback, a registered hook
 * callback or an in-process MCP server. Every write first takes transport_->mutex so that lines do
 * not interleave, and counters_mutex_ guards the id counters and hook_callbacks_.
 */
#include "wrenlow/internal_query.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "infra/log/log.h"

// Logs one of two texts, for the typed and the fallback reading of a request.
#define VQ_ERROR_EITHER(fallback, typed_text, fallback_text, ...) \
  do {                                                              \
    if (fallback) VQ_ERROR(kTarget, fallback_text, __VA_ARGS__);    \
    else VQ_ERROR(kTarget, typed_text, __VA_ARGS__);                \
  } while (0)

namespace wrenlow {
namespace {
// The log target passed to every logging macro in this file.
constexpr const char* kTarget = "wrenlow::internal_query";
using namespace asio::experimental::awaitable_operators;
}  // namespace

// The channel holds one value, so deliver's try_send can store the response before anyone is
// receiving. A second add with the same id replaces the earlier sender.
detail::Receiver<Json> PendingRequests::add(const std::string& id) {
  auto [tx, rx] = detail::make_channel<Json>(1);
  std::lock_guard lock(mutex_);
  waiting_.insert_or_assign(id, std::move(tx));
  return std::move(rx);
}

// The entry is removed under the lock and the send happens outside it, so each id is delivered at
// most once. A later response with the same id returns false.
bool PendingRequests::deliver(const std::string& id, Json response) {
  std::optional<detail::Sender<Json>> tx;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    tx = std::move(it->second);
    waiting_.erase(it);
  }
  tx->try_send(std::move(response));
  return true;
}

// Called on a send failure or a timeout, so that a late response finds no entry and is logged as
// unmatched.
void PendingRequests::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  waiting_.erase(id);
}

bool PendingRequests::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return waiting_.contains(id);
}

// The declaration order matters: `lock` is destroyed before `dropped`, so the senders are
// destroyed after mutex_ has been released.
void PendingRequests::fail_all() {
  std::map<std::string, detail::Sender<Json>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(waiting_);
}

// Only McpSdkServer entries of mcp_servers are kept; handle_mcp_message can reach no other kind.
InternalQuery::InternalQuery(std::shared_ptr<TransportHolder> transport, const ClaudeCodeOptions& options)
    : transport_(std::move(transport)), can_use_tool_(options.can_use_tool), hooks_(options.hooks) {
  for (const auto& [name, server] : options.mcp_servers)
    if (const auto* sdk = std::get_if<McpSdkServer>(&server)) servers_[name] = sdk->instance;
}

asio::awaitable<std::expected<Json, SdkError>> InternalQuery::send_control_request(SDKControlRequest request) {
  std::string id;
  {
    std::lock_guard lock(counters_mutex_);
    // Pre-increment means the first request uses counter value 1.
    id = make_request_id("req_", ++request_counter_);
  }
  // Registering before the write lets a response that arrives right after the send find its entry.
  auto answer = pending_->add(id);
  Json line = Json::object();
  line["type"] = "control_request";
  line["request_id"] = id;
  line["request"] = control_request_to_value(request);
  VQ_DEBUG(kTarget, "Sending control request: {}", compact(line));
  {
    // The transport lock is held only for the write and is released before the wait, so the reader
    // and other requests can still send.
    auto guard = co_await transport_->mutex.lock();
    auto sent = co_await transport_->transport->send_sdk_control_request(line);
    if (!sent) {
      pending_->remove(id);
      co_return std::unexpected(sent.error());
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, request_timeout);
  auto answered = answer.receive();
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The || operator runs both operations, resumes when the first finishes and cancels the other.
  // Index 0 is the answer and index 1 is the timer. as_tuple keeps the timer's error code from
  // throwing.
  auto either = std::move(answered) || std::move(expired);
  auto outcome = co_await std::move(either);
  if (outcome.index() == 1) {
    pending_->remove(id);
    // The Timeout error reports request_timeout's raw count.
    co_return std::unexpected(SdkError::timeout(static_cast<std::uint64_t>(request_timeout.count())));
  }
  auto value = std::get<0>(std::move(outcome));
  // An empty value means the receive ended without any response being sent.
  if (!value) co_return std::unexpected(SdkError::control_request_error("Response channel closed"));
  VQ_DEBUG(kTarget, "Received control response for {}", id);
  // An "error" subtype becomes ControlRequestError, with the program's error text or a default
  // message.
  if (string_member(*value, "subtype") == "error")
    co_return std::unexpected(SdkError::control_request_error(
        string_member(*value, "error").value_or("Unknown control request error")));
  // The payload under "response" is preferred, then "data", then an empty object.
  if (const Json* r = member(*value, "response")) co_return *r;
  if (const Json* d = member(*value, "data")) co_return *d;
  co_return Json::object();
}

// Each callback gets a fresh hook id, stored in hook_callbacks_. The JSON maps each event to a
// list of {matcher, hookCallbackIds}, and an absent matcher is written as null. Example: one
// matcher with two callbacks uses counter values 1 and 2. A second call adds new ids and keeps the
// old ones.
std::optional<Json> InternalQuery::register_hooks() {
  if (!hooks_) return std::nullopt;
  std::lock_guard lock(counters_mutex_);
  Json out = Json::object();
  for (const auto& [event, matchers] : *hooks_) {
    Json list = Json::array();
    for (const auto& m : matchers) {
      Json ids = Json::array();
      for (const auto& callback : m.callbacks) {
        std::string id = make_request_id("hook_", ++hook_counter_);
        hook_callbacks_.insert_or_assign(id, callback);
        ids.push_back(id);
      }
      Json entry = Json::object();
      entry["matcher"] = m.matcher ? *m.matcher : Json(nullptr);
      entry["hookCallbackIds"] = std::move(ids);
      list.push_back(std::move(entry));
    }
    out[event] = std::move(list);
  }
  return out;
}

std::size_t InternalQuery::hook_callback_count() const {
  std::lock_guard lock(counters_mutex_);
  return hook_callbacks_.size();
}

bool InternalQuery::has_hook_callback(const std::string& id) const {
  std::lock_guard lock(counters_mutex_);
  return hook_callbacks_.contains(id);
}

// A send failure is only logged, so one failed reply does not stop the reader loop.
asio::awaitable<void> InternalQuery::answer(const Json& answer) {
  auto guard = co_await transport_->mutex.lock();
  auto sent = co_await transport_->transport->send_sdk_control_response(answer);
  if (!sent) VQ_ERROR(kTarget, "Failed to send control response: {}", sent.error().display());
}

asio::awaitable<void> InternalQuery::route_response(const Json& value) {
  const Json* response = member(value, "response");
  if (!response) {
    VQ_WARN(kTarget, "Control response missing 'response' payload: {}", compact(value));
    co_return;
  }
  // request_id wins. requestId is read only when no request_id member exists, so a non-string
  // request_id leaves no id and the response is dropped with a warning.
  auto id = string_member(*response, "request_id");
  if (!member(*response, "request_id")) id = string_member(*response, "requestId");
  if (!id) {
    VQ_WARN(kTarget, "Control response missing request_id: {}", compact(value));
    co_return;
  }
  if (pending_->deliver(*id, *response))
    VQ_DEBUG(kTarget, "Control response delivered for request_id: {}", *id);
  else
    VQ_WARN(kTarget, "No pending request found for request_id: {}", *id);
}

// Handlers are awaited inline, so a slow callback delays reading the next message, including
// responses to pending requests. The loop ends when receive yields no value.
asio::awaitable<void> InternalQuery::handle_control_messages(detail::Receiver<Json> control) {
  while (auto value = co_await control.receive()) {
    VQ_DEBUG(kTarget, "Received control message: {}", compact(*value));
    auto type = string_member(*value, "type");
    if (type == "control_response") {
      co_await route_response(*value);
      continue;
    }
    // A control_request nests its payload under "request", while other types are read flat.
    const Json* inner = type == "control_request" ? member(*value, "request") : nullptr;
    const Json& request = inner ? *inner : *value;
    // Unlike route_response, requestId is preferred over request_id here. A missing id is echoed
    // back as null.
    const Json* id_member = member(*value, "requestId");
    if (!id_member) id_member = member(*value, "request_id");
    Json id = id_member ? *id_member : Json(nullptr);
    // A request of the program is always answered, so its turn never hangs.
    bool is_request = type == "control_request" || type == "sdk_control_request";
    // Without a subtype, only requests are answered, and other message types are dropped.
    auto subtype = string_member(request, "subtype");
    if (!subtype) {
      if (is_request) co_await answer(error_answer(id, "Missing control request subtype"));
      continue;
    }
    if (*subtype == "can_use_tool") {
      co_await handle_can_use_tool(request, id);
    } else if (*subtype == "hook_callback") {
      co_await handle_hook_callback(request, id);
    } else if (*subtype == "mcp_message") {
      co_await handle_mcp_message(request, id);
    } else {
      VQ_DEBUG(kTarget, "Unknown SDK control subtype: {}", *subtype);
      if (is_request) co_await answer(error_answer(id, "Unsupported control request subtype: " + *subtype));
    }
  }
  // The program's output has ended: no answer can arrive any more.
  pending_->fail_all();
}

// The typed parse is tried first. On failure the fallback reads tool_name and input directly and
// turns unparsable suggestions into an empty list. `fallback` changes only the log wording.
asio::awaitable<void> InternalQuery::handle_can_use_tool(const Json& request, const Json& id) {
  std::string tool_name;
  Json input;
  std::vector<PermissionUpdate> suggestions;
  bool fallback = false;
  if (auto typed = SDKControlPermissionRequest::from_value(request)) {
    tool_name = typed->tool_name;
    input = typed->input;
    suggestions = typed->permission_suggestions.value_or(std::vector<PermissionUpdate>{});
  } else {
    fallback = true;
    auto name = string_member(request, "tool_name");
    const Json* in = member(request, "input");
    if (!name || !in) {
      co_await answer(error_answer(id, "Invalid can_use_tool request: missing tool_name or input"));
      co_return;
    }
    tool_name = *name;
    input = *in;
    if (const Json* s = member(request, "permission_suggestions"))
      suggestions = PermissionUpdate::read_list(*s).value_or(std::vector<PermissionUpdate>{});
  }
  // This is checked after parsing, so a malformed request gets the parse error even when no
  // callback is registered.
  if (!can_use_tool_) {
    co_await answer(error_answer(id, "No permission callback registered"));
    co_return;
  }
  ToolPermissionContext context{std::move(suggestions), std::nullopt};
  PermissionResult result = co_await can_use_tool_->can_use_tool(tool_name, input, context);
  // The transport lock is taken only after the callback returns, so writes by others are not held
  // up during the decision.
  auto guard = co_await transport_->mutex.lock();
  auto sent = co_await transport_->transport->send_sdk_control_response(
      success_answer(id, permission_result_to_value(result, input)));
  if (!sent)
    VQ_ERROR_EITHER(fallback, "Failed to send permission response: {}", "Failed to send permission response (fallback): {}",
             sent.error().display());
}

// The fallback needs only callback_id. A missing or non-object input becomes an empty object, and
// a non-string tool_use_id becomes empty.
asio::awaitable<void> InternalQuery::handle_hook_callback(const Json& request, const Json& id) {
  std::string callback_id;
  std::optional<std::string> tool_use_id;
  Json input;
  bool fallback = false;
  if (auto typed = SDKHookCallbackRequest::from_value(request)) {
    callback_id = typed->callback_id;
    tool_use_id = typed->tool_use_id;
    input = typed->input;
  } else {
    fallback = true;
    auto cid = string_member(request, "callback_id");
    if (!cid) {
      VQ_WARN(kTarget, "Invalid hook_callback control message: missing callback_id");
      co_await answer(error_answer(id, "Invalid hook_callback request: missing callback_id"));
      co_return;
    }
    callback_id = *cid;
    tool_use_id = string_member(request, "tool_use_id");
    const Json* in = member(request, "input");
    input = in ? *in : Json::object();
  }
  std::shared_ptr<HookCallback> callback;
  {
    // The shared_ptr is copied under the lock, which is released before the callback runs.
    std::lock_guard lock(counters_mutex_);
    if (auto it = hook_callbacks_.find(callback_id); it != hook_callbacks_.end()) callback = it->second;
  }
  if (!callback) {
    VQ_WARN(kTarget, "No hook callback found for ID: {}", callback_id);
    co_await answer(error_answer(id, "No hook callback found for ID: " + callback_id));
    co_return;
  }
  // This placeholder is overwritten on both branches below.
  std::expected<HookJSONOutput, SdkError> outcome = std::unexpected(SdkError::channel_closed());
  if (auto parsed = HookInput::from_value(input)) {
    HookContext context;
    outcome = co_await callback->execute(*parsed, tool_use_id, context);
  } else {
    VQ_ERROR_EITHER(fallback, "Failed to parse hook input: {}", "Failed to parse hook input (fallback): {}",
             parsed.error());
    // The parse failure is answered as an error, and its display text carries the raw input.
    outcome = std::unexpected(SdkError::message_parse_error("Invalid hook input: " + parsed.error(), compact(input)));
  }
  Json reply;
  if (!outcome) {
    VQ_ERROR_EITHER(fallback, "Hook callback failed: {}", "Hook callback failed (fallback): {}",
             outcome.error().display());
    reply = error_answer(id, outcome.error().display());
  } else {
    auto value = hook_output_to_value(*outcome);
    if (!value)
      VQ_ERROR_EITHER(fallback, "Failed to serialize hook output: {}", "Failed to serialize hook output (fallback): {}",
               value.error().display());
    // A serialization error is only logged; the reply is still a success, carrying an empty
    // object.
    reply = success_answer(id, value.value_or(Json::object()));
  }
  auto guard = co_await transport_->mutex.lock();
  auto sent = co_await transport_->transport->send_sdk_control_response(reply);
  if (!sent)
    VQ_ERROR_EITHER(fallback, "Failed to send hook callback response: {}", "Failed to send hook callback response (fallback): {}",
             sent.error().display());
}

asio::awaitable<void> InternalQuery::handle_mcp_message(const Json& request, const Json& id) {
  auto server_name = string_member(request, "server_name");
  const Json* message = member(request, "message");
  if (!server_name || !message) {
    co_await answer(error_answer(id, "Invalid mcp_message request: missing server_name or message"));
    co_return;
  }
  VQ_DEBUG(kTarget, "Processing MCP message for SDK server: {}", *server_name);
  auto it = servers_.find(*server_name);
  if (it == servers_.end()) {
    VQ_WARN(kTarget, "No SDK MCP server found with name: {}", *server_name);
    co_await answer(error_answer(id, "Server '" + *server_name + "' not found"));
    co_return;
  }
  // The registered instance must be an SdkMcpServer; any other type is answered with an error.
  auto server = std::dynamic_pointer_cast<SdkMcpServer>(it->second);
  if (!server) {
    VQ_WARN(kTarget, "SDK server '{}' is not of type SdkMcpServer", *server_name);
    co_await answer(error_answer(id, "Server '" + *server_name + "' is not an in-process tool server"));
    co_return;
  }
  auto reply = co_await server->handle_message(*message);
  if (!reply) {
    VQ_ERROR(kTarget, "SDK MCP server error: {}", reply.error().display());
    co_await answer(error_answer(id, "MCP server error: " + reply.error().display()));
    co_return;
  }
  Json payload = Json::object();
  // The server's reply is wrapped under "mcp_response" in a success answer.
  payload["mcp_response"] = std::move(*reply);
  co_await answer(success_answer(id, std::move(payload)));
}

}  // namespace wrenlow
