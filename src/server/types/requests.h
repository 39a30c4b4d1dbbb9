/*
 * Request records read by the JSON reader, each with a json_name and a static read_json that fills
 * it field by field. The member initializers are the values of a default-constructed record and
 * match the fallbacks read_json uses; SSERequest can also be written back with to_json.
 */
#pragma once
// Request records that cross the HTTP API: the agent request, one message of
// the OpenAI-compatible chat relay, and one comment-thread position update.
#include "infra/json/reader.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vq_server::types {

using vq_infra::json::Json;
using vq_infra::json::RecordReader;

// Of its 18 fields only agent_type, chat_id and data must be sent; every other one has a default
// or may be absent.
struct SSERequest {
  static constexpr std::string_view json_name = "SSERequest";
  std::string org_id = "org_demo";
  std::string human_user_id = "user_demo";
  std::string session_id = "session_demo";
  std::optional<std::string> agent_id;
  std::string agent_engine = "TovrinAgent";
  std::string agent_type;
  std::string chat_id;
  std::optional<std::string> app_id;
  std::string message_type = "user_request";
  std::optional<std::string> message_id;
  std::optional<std::string> timestamp;
  // An empty object by default; read_json accepts only an object here.
  Json data = Json::object();
  bool enable_structure_streaming = false;
  std::optional<std::string> streaming_field_filter;
  std::optional<std::string> restart_before_session;
  std::optional<double> restart_before_timestamp;
  bool skip_checkpoint_restore = false;
  bool enable_sensitive_filter = false;

  static SSERequest read_json(RecordReader& r);
  // All 18 keys in declaration order; absent optionals as null.
  Json to_json() const;
};

struct ProxyChatMessage {
  static constexpr std::string_view json_name = "ProxyChatMessage";
  std::string role;
  // Any JSON value when present; an absent key and an explicit value are told apart by the
  // optional.
  std::optional<Json> content;
  std::optional<std::string> name;
  std::optional<std::vector<Json>> tool_calls;
  std::optional<std::string> tool_call_id;

  static ProxyChatMessage read_json(RecordReader& r);
};

struct ThreadPositionUpdate {
  static constexpr std::string_view json_name = "ThreadPositionUpdate";
  std::string thread_id;
  // Positions are plain 32-bit integers with no range or order check between start and end.
  std::int32_t start_line_number = 0;
  std::int32_t start_column = 0;
  std::int32_t end_line_number = 0;
  std::int32_t end_column = 0;

  static ThreadPositionUpdate read_json(RecordReader& r);
};

}  // namespace vq_server::types
