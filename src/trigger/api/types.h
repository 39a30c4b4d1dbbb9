#pragma once
// Request bodies and query records of the scheduled-task API, read by the
// strict record reader, and the answer writers.
#include "infra/json/reader.h"
#include "trigger/trigger_kind.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq_trigger::api {

using vq_infra::json::Json;
using vq_infra::json::RecordReader;
using OptText = std::optional<std::string>;

// One trigger description, tagged by its member "type"; the members of the
// other kinds stay at their defaults.
struct TriggerConfig {
  TriggerKind kind = TriggerKind::Schedule;
  // schedule
  std::string schedule_type, schedule_value;
  OptText timezone;
  // file_watch
  std::vector<std::string> paths;
  std::optional<std::vector<std::string>> patterns, ignore_patterns, event_types;
  bool recursive = false;
  // webhook
  OptText secret;
  // event
  std::string event_topic;
  std::optional<Json> event_filter;
};

struct OrvikTaskCreate {
  static constexpr std::string_view json_name = "OrvikTaskCreate";
  OptText name;
  std::string message;
  std::vector<TriggerConfig> triggers;
  std::optional<Json> context;
  OptText agent_type;
  std::optional<Json> agent_config;
  OptText callback_url, coding_project_id, user_id;
  std::string task_type = "common";
  OptText status;
  static OrvikTaskCreate read_json(RecordReader& r);
};

struct OrvikTaskUpdate {
  static constexpr std::string_view json_name = "OrvikTaskUpdate";
  OptText name, message;
  std::optional<Json> context;
  OptText agent_type;
  std::optional<Json> agent_config;
  OptText callback_url, status, coding_project_id, user_id, task_type;
  static OrvikTaskUpdate read_json(RecordReader& r);
};

struct RunListQuery {
  static constexpr std::string_view json_name = "RunListQuery";
  OptText trigger_id;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  static RunListQuery read_json(RecordReader& r);
};

struct OrvikTaskListQuery {
  static constexpr std::string_view json_name = "OrvikTaskListQuery";
  OptText status, coding_project_id, user_id, task_type, original_chat_id;
  std::int64_t limit = 100;
  std::int64_t offset = 0;
  static OrvikTaskListQuery read_json(RecordReader& r);
};

// A run object of the store as the run listings answer it (every member
// written, null where absent).
Json run_response(const Json& run);

}  // namespace vq_trigger::api

namespace vq_infra::json {
template <>
struct ValueReader<vq_trigger::api::TriggerConfig> {
  static vq_trigger::api::TriggerConfig read(const ValueRef& v);
};
}  // namespace vq_infra::json
