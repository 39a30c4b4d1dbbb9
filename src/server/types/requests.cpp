/*
 * Reads the three API request records through RecordReader and writes SSERequest back as JSON.
 * field falls back to a default when the key is absent, optional leaves an empty optional, and
 * required makes the record fail without it. to_json writes every field in declaration order, with
 * null for each absent optional so that the keys are always the same.
 */
#include "server/types/requests.h"

#include <cmath>

namespace vq_server::types {

namespace {

// An empty optional becomes JSON null instead of leaving the key out, keeping to_json's set of
// keys fixed.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

SSERequest SSERequest::read_json(RecordReader& r) {
  SSERequest q;
  // These fallbacks match the member initializers in the header, so an absent key and a
  // default-constructed request agree.
  q.org_id = r.field<std::string>("org_id", "org_demo");
  q.human_user_id = r.field<std::string>("human_user_id", "user_demo");
  q.session_id = r.field<std::string>("session_id", "session_demo");
  q.agent_id = r.optional<std::string>("agent_id");
  q.agent_engine = r.field<std::string>("agent_engine", "TovrinAgent");
  // agent_type and chat_id have no fallback: a request without either fails to read.
  q.agent_type = r.required<std::string>("agent_type");
  q.chat_id = r.required<std::string>("chat_id");
  q.app_id = r.optional<std::string>("app_id");
  q.message_type = r.field<std::string>("message_type", "user_request");
  q.message_id = r.optional<std::string>("message_id");
  q.timestamp = r.optional<std::string>("timestamp");
  // "data" must be present and must be a JSON object; an array or text fails the read.
  q.data = r.required<Json>("data", vq_infra::json::Expect::Map);
  q.enable_structure_streaming = r.field<bool>("enable_structure_streaming", false);
  q.streaming_field_filter = r.optional<std::string>("streaming_field_filter");
  q.restart_before_session = r.optional<std::string>("restart_before_session");
  // Read through lenient_f64 instead of the plain number reader; an absent key leaves no
  // timestamp.
  q.restart_before_timestamp = r.custom<std::optional<double>>(
      "restart_before_timestamp", vq_infra::json::lenient_f64, std::optional<double>{});
  q.skip_checkpoint_restore = r.field<bool>("skip_checkpoint_restore", false);
  q.enable_sensitive_filter = r.field<bool>("enable_sensitive_filter", false);
  return q;
}

Json SSERequest::to_json() const {
  Json j = Json::object();
  j["org_id"] = org_id;
  j["human_user_id"] = human_user_id;
  j["session_id"] = session_id;
  j["agent_id"] = optional_text(agent_id);
  j["agent_engine"] = agent_engine;
  j["agent_type"] = agent_type;
  j["chat_id"] = chat_id;
  j["app_id"] = optional_text(app_id);
  j["message_type"] = message_type;
  j["message_id"] = optional_text(message_id);
  j["timestamp"] = optional_text(timestamp);
  j["data"] = data;
  j["enable_structure_streaming"] = enable_structure_streaming;
  j["streaming_field_filter"] = optional_text(streaming_field_filter);
  j["restart_before_session"] = optional_text(restart_before_session);
  // JSON has no NaN or infinity, so a non-finite timestamp is written as null: 1.5 stays 1.5, NaN
  // becomes null.
  j["restart_before_timestamp"] = restart_before_timestamp && std::isfinite(*restart_before_timestamp)
                                      ? Json(*restart_before_timestamp)
                                      : Json(nullptr);
  j["skip_checkpoint_restore"] = skip_checkpoint_restore;
  j["enable_sensitive_filter"] = enable_sensitive_filter;
  return j;
}

ProxyChatMessage ProxyChatMessage::read_json(RecordReader& r) {
  ProxyChatMessage m;
  m.role = r.required<std::string>("role");
  m.content = r.optional<Json>("content");
  m.name = r.optional<std::string>("name");
  // Each tool call is kept as an arbitrary JSON value, not checked against any shape.
  m.tool_calls = r.optional<std::vector<Json>>("tool_calls");
  m.tool_call_id = r.optional<std::string>("tool_call_id");
  return m;
}

ThreadPositionUpdate ThreadPositionUpdate::read_json(RecordReader& r) {
  ThreadPositionUpdate u;
  // The JSON keys are camelCase while the members are snake_case; all five are required.
  u.thread_id = r.required<std::string>("threadId");
  u.start_line_number = r.required<std::int32_t>("startLineNumber");
  u.start_column = r.required<std::int32_t>("startColumn");
  u.end_line_number = r.required<std::int32_t>("endLineNumber");
  u.end_column = r.required<std::int32_t>("endColumn");
  return u;
}

}  // namespace vq_server::types
