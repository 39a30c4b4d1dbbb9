/*
 * Builds the JSON agent events the Claude Code agent sends. Each public builder starts from
 * build_envelope, which stamps the request identity, a fresh random message id and a UTC
 * timestamp. It then either replaces "data" whole or fills only "data"."content". The streaming
 * builders copy the envelope's id and timestamp into "data", so the two agree within one event.
 * The only state shared between calls is each thread's random generator.
 */
#include "core/agent_system/claude_message_adapter.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <random>

namespace vq_core::agent_system::claude_message_adapter {
namespace {

// JSON has no NaN or infinity, so a non-finite cost is sent as null; a cost of NaN yields
// "total_cost_usd": null.
Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Replaces the whole "data", so the envelope's empty context_info and content are gone unless
// `data` brings its own.
Json event(const EventSource& source, const std::string& message_type, Json data) {
  Json envelope = build_envelope(source.identity, message_type);
  envelope["data"] = std::move(data);
  return envelope;
}

// The envelope with its "data"."content" replaced.
Json content_event(const EventSource& source, const std::string& message_type, Json content) {
  Json envelope = build_envelope(source.identity, message_type);
  // Only content is swapped, so events built here still carry the envelope's empty
  // "data"."context_info".
  envelope["data"]["content"] = std::move(content);
  return envelope;
}

// With an empty caller id each event falls back to its own freshly drawn id. Chunks of one message
// therefore share an id only when the caller passes the same non-empty id every time.
std::string id_or_envelope(const std::string& message_id, const Json& envelope) {
  return message_id.empty() ? envelope["message_id"].get<std::string>() : message_id;
}

}  // namespace

Json build_envelope(const SessionIdentity& identity, const std::string& message_type) {
  // There is one generator per thread, seeded once, so concurrent builders need no lock. Each id
  // holds only 32 random bits.
  thread_local std::mt19937 random{std::random_device{}()};
  const std::string timestamp = rfc3339_utc(utc_now());
  const std::uint32_t number = random();
  Json envelope = Json::object();
  envelope["org_id"] = identity.org_id;
  envelope["human_user_id"] = identity.human_user_id;
  envelope["session_id"] = identity.session_id;
  envelope["agent_id"] = identity.agent_id;
  envelope["agent_type"] = "claude_agent";
  envelope["chat_id"] = identity.chat_id;
  // The key is always present; an absent app_id is written as an explicit null.
  envelope["app_id"] = identity.app_id ? Json(*identity.app_id) : Json(nullptr);
  envelope["message_type"] = message_type;
  // Zero-padded to eight lowercase hex digits, so a draw of 0x1a2b gives "msg_00001a2b".
  envelope["message_id"] = fmt::format("msg_{:08x}", number);
  envelope["timestamp"] = timestamp;
  envelope["data"] = Json::object();
  envelope["data"]["context_info"] = Json::object();
  envelope["data"]["content"] = Json::object();
  return envelope;
}

Json streaming_message(const EventSource& source, const std::string& chunk, const std::string& message_id,
                       bool is_thinking) {
  // A thinking chunk gets its own message type and leaves out "type" and "content". Its text
  // travels only in "chunk".
  Json envelope = build_envelope(source.identity, is_thinking ? "thinking_message" : "streaming_message");
  Json data = Json::object();
  if (!is_thinking) data["type"] = "streaming_chunk";
  data["chunk"] = chunk;
  if (!is_thinking) data["content"] = chunk;
  data["message_id"] = id_or_envelope(message_id, envelope);
  // Taken from the envelope rather than read anew, so the two timestamps of one event are
  // identical.
  data["timestamp"] = envelope["timestamp"];
  data["sender"] = source.sender;
  envelope["data"] = std::move(data);
  return envelope;
}

Json thinking_message(const EventSource& source, const std::string& message_id) {
  Json envelope = build_envelope(source.identity, "thinking_message");
  Json data = Json::object();
  data["message_id"] = id_or_envelope(message_id, envelope);
  data["timestamp"] = envelope["timestamp"];
  data["sender"] = source.sender;
  envelope["data"] = std::move(data);
  return envelope;
}

Json streaming_tool_message(const EventSource& source, const std::string& call_id, const std::string& tool) {
  // One reading of the clock serves both context_info.timestamp and content.started_at.
  const std::string now = rfc3339_utc(utc_now());
  Json data = Json::object();
  data["context_info"] = {{"timestamp", now}, {"update_type", "streaming_tool_message"}};
  data["content"] = {{"call_id", call_id}, {"started_at", now}, {"status", "running"}, {"tool", tool}};
  return event(source, "streaming_tool_message", std::move(data));
}

Json tool_status_update(const EventSource& source, const std::string& tool_name, const Json& input) {
  Json data = Json::object();
  data["context_info"] = {{"update_type", "tool_execution_start"}, {"timestamp", rfc3339_utc(utc_now())}};
  data["content"] = {{"tool_name", tool_name}, {"parameters", input}};
  return event(source, "status_update", std::move(data));
}

Json streaming_complete(const EventSource& source, const std::string& response, const std::string& message_id,
                        const std::optional<Json>& tool_calls, const std::optional<Json>& usage_info) {
  Json envelope = build_envelope(source.identity, "streaming_message");
  Json data = Json::object();
  data["type"] = "streaming_complete";
  data["complete_response"] = response;
  data["message_id"] = id_or_envelope(message_id, envelope);
  data["timestamp"] = envelope["timestamp"];
  data["sender"] = source.sender;
  // These keys appear only when a value is given; they are never sent as null.
  if (tool_calls) data["tool_calls"] = *tool_calls;
  if (usage_info) data["usage_info"] = *usage_info;
  envelope["data"] = std::move(data);
  return envelope;
}

Json conversation_message(const EventSource& source, const std::string& text) {
  Json data = Json::object();
  data["context_info"] = {{"timestamp", rfc3339_utc(utc_now())}};
  data["content"] = {{"sender", source.sender}, {"display_to_user", text}, {"structure_to_user", Json::object()}};
  return event(source, "conversation", std::move(data));
}

Json system_alert(const EventSource& source, const std::string& message) {
  Json data = Json::object();
  data["context_info"] = {{"alert_level", "error"}, {"timestamp", rfc3339_utc(utc_now())}};
  data["content"] = {{"event", "error"}, {"message", message}, {"action_required", false}};
  return event(source, "system_alert", std::move(data));
}

Json checkpoint_captured(const EventSource& source, const std::string& checkpoint_uuid) {
  return content_event(source, "system_alert", {{"event", "checkpoint_captured"}, {"checkpoint_uuid", checkpoint_uuid}});
}

Json task_completed(const EventSource& source, const TaskFigures& f) {
  Json usage = Json::object();
  usage["input_tokens"] = f.input_tokens;
  usage["output_tokens"] = f.output_tokens;
  // Input already counts cache reads, so cached tokens are not added again. For example, 1200
  // input (1000 of them cached) plus 300 output gives a total of 1500.
  usage["total_tokens"] = f.input_tokens + f.output_tokens;
  usage["cached_tokens"] = f.cached_tokens;
  usage["cache_creation_tokens"] = f.cache_creation_tokens;
  usage["total_cost_usd"] = number_or_null(f.total_cost_usd);
  Json content = Json::object();
  content["event"] = "task_completed";
  content["usage"] = std::move(usage);
  // Always null here; the resolved model is not part of TaskFigures.
  content["model_used"] = nullptr;
  content["num_turns"] = f.num_turns;
  content["duration_ms"] = f.duration_ms;
  content["duration_api_ms"] = f.duration_api_ms;
  content["session_id"] = f.session_id;
  return content_event(source, "system_alert", std::move(content));
}

Json end_conversation(const EventSource& source, bool failed) {
  // A failed turn ends with reason "error", any other turn with "completed".
  return content_event(source, "end_conversation",
                       {{"reason", failed ? "error" : "completed"}, {"message", "Conversation ended"}});
}

}  // namespace vq_core::agent_system::claude_message_adapter
