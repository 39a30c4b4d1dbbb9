/*
 * Reads the task API's request bodies and list queries from JSON through the record reader, and
 * turns stored run objects into answers. A trigger entry is dispatched on its string member "type"
 * to one of four per-kind field records. The same object is read again through read_detached into
 * that record, and the record's TriggerConfig is taken out of it. Absent optional members become
 * empty optionals, and members read with field take the fallback given. run_response writes each
 * answer member whether or not the run has it.
 */
#include "trigger/api/types.h"

#include <limits>

namespace vq_trigger::api {

namespace {

using vq_infra::json::ValueRef;

// The members of one kind; "type" is read only so that a repeated tag is refused.
struct ScheduleFields {
  static constexpr std::string_view json_name = "ScheduleTriggerConfig";
  TriggerConfig c;
  static ScheduleFields read_json(RecordReader& r) {
    // kind is left at TriggerConfig's default, Schedule, which is the kind the "schedule" tag
    // selects.
    ScheduleFields f;
    r.optional<Json>("type");
    f.c.schedule_type = r.required<std::string>("schedule_type");
    f.c.schedule_value = r.required<std::string>("schedule_value");
    f.c.timezone = r.optional<std::string>("timezone");
    return f;
  }
};

struct FileWatchFields {
  static constexpr std::string_view json_name = "FileWatchTriggerConfig";
  TriggerConfig c;
  static FileWatchFields read_json(RecordReader& r) {
    FileWatchFields f;
    r.optional<Json>("type");
    f.c.kind = TriggerKind::FileWatch;
    f.c.paths = r.required<std::vector<std::string>>("paths");
    f.c.patterns = r.optional<std::vector<std::string>>("patterns");
    f.c.ignore_patterns = r.optional<std::vector<std::string>>("ignore_patterns");
    f.c.event_types = r.optional<std::vector<std::string>>("event_types");
    // An absent recursive reads as false.
    f.c.recursive = r.field<bool>("recursive", false);
    return f;
  }
};

struct WebhookFields {
  static constexpr std::string_view json_name = "WebhookTriggerConfig";
  TriggerConfig c;
  static WebhookFields read_json(RecordReader& r) {
    WebhookFields f;
    r.optional<Json>("type");
    f.c.kind = TriggerKind::Webhook;
    // The secret may be absent, and this kind reads no other member.
    f.c.secret = r.optional<std::string>("secret");
    return f;
  }
};

struct EventFields {
  static constexpr std::string_view json_name = "EventTriggerConfig";
  TriggerConfig c;
  static EventFields read_json(RecordReader& r) {
    EventFields f;
    r.optional<Json>("type");
    f.c.kind = TriggerKind::Event;
    f.c.event_topic = r.required<std::string>("event_topic");
    // event_filter is kept as raw JSON, with no check of its shape here.
    f.c.event_filter = r.optional<Json>("event_filter");
    return f;
  }
};

}  // namespace

// Only message is required. An absent triggers list gives an empty vector, and task_type falls
// back to "common", the same as the struct's default.
OrvikTaskCreate OrvikTaskCreate::read_json(RecordReader& r) {
  OrvikTaskCreate b;
  b.name = r.optional<std::string>("name");
  b.message = r.required<std::string>("message");
  b.triggers = r.field<std::vector<TriggerConfig>>("triggers", {});
  b.context = r.optional<Json>("context");
  b.agent_type = r.optional<std::string>("agent_type");
  b.agent_config = r.optional<Json>("agent_config");
  b.callback_url = r.optional<std::string>("callback_url");
  b.coding_project_id = r.optional<std::string>("coding_project_id");
  b.user_id = r.optional<std::string>("user_id");
  b.task_type = r.field<std::string>("task_type", "common");
  b.status = r.optional<std::string>("status");
  return b;
}

// Every member is optional, so an update carries only what it changes. Unlike create, task_type
// has no fallback and triggers are not read.
OrvikTaskUpdate OrvikTaskUpdate::read_json(RecordReader& r) {
  OrvikTaskUpdate b;
  b.name = r.optional<std::string>("name");
  b.message = r.optional<std::string>("message");
  b.context = r.optional<Json>("context");
  b.agent_type = r.optional<std::string>("agent_type");
  b.agent_config = r.optional<Json>("agent_config");
  b.callback_url = r.optional<std::string>("callback_url");
  b.status = r.optional<std::string>("status");
  b.coding_project_id = r.optional<std::string>("coding_project_id");
  b.user_id = r.optional<std::string>("user_id");
  b.task_type = r.optional<std::string>("task_type");
  return b;
}

// Absent limit and offset give 50 and 0. Values that are present are taken as read, without
// bounds.
RunListQuery RunListQuery::read_json(RecordReader& r) {
  RunListQuery q;
  q.trigger_id = r.optional<std::string>("trigger_id");
  q.limit = r.field<std::int64_t>("limit", 50);
  q.offset = r.field<std::int64_t>("offset", 0);
  return q;
}

// Paging works as in the run list, but with a default limit of 100.
OrvikTaskListQuery OrvikTaskListQuery::read_json(RecordReader& r) {
  OrvikTaskListQuery q;
  q.status = r.optional<std::string>("status");
  q.coding_project_id = r.optional<std::string>("coding_project_id");
  q.user_id = r.optional<std::string>("user_id");
  q.task_type = r.optional<std::string>("task_type");
  q.original_chat_id = r.optional<std::string>("original_chat_id");
  q.limit = r.field<std::int64_t>("limit", 100);
  q.offset = r.field<std::int64_t>("offset", 0);
  return q;
}

// Each helper looks up a key and gives null, or a fallback, when the member is missing or of the
// wrong JSON type, so a malformed run still yields every answer member.
Json run_response(const Json& run) {
  const auto text = [&](const char* key, const char* fallback = "") -> Json {
    auto it = run.find(key);
    return it != run.end() && it->is_string() ? *it : Json(fallback);
  };
  const auto text_or_null = [&](const char* key) -> Json {
    auto it = run.find(key);
    return it != run.end() && it->is_string() ? *it : Json(nullptr);
  };
  // Only integers pass. An unsigned value above the int64 maximum, e.g. 2^63, cannot be read as
  // int64_t and becomes null, as does a float.
  const auto integer = [&](const char* key) -> Json {
    auto it = run.find(key);
    if (it == run.end()) return nullptr;
    if (it->is_number_integer()) {
      if (it->is_number_unsigned() &&
          it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return nullptr;
      return it->get<std::int64_t>();
    }
    return nullptr;
  };
  // Any number, integer or float, is written as a double.
  const auto real = [&](const char* key) -> Json {
    auto it = run.find(key);
    return it != run.end() && it->is_number() ? Json(it->get<double>()) : Json(nullptr);
  };
  Json o = Json::object();
  o["run_id"] = text("run_id");
  o["task_id"] = text("task_id");
  o["event_id"] = text("event_id");
  o["trigger_id"] = text("trigger_id");
  // A run without a string action reports "agent_sse".
  o["action"] = text("action", "agent_sse");
  o["status"] = text("status");
  o["started_at"] = text("started_at");
  o["ended_at"] = text_or_null("ended_at");
  auto result = run.find("result");
  // result is copied whatever its JSON type, not only when it is a string.
  o["result"] = result != run.end() ? *result : Json(nullptr);
  o["error"] = text_or_null("error");
  // run_id is always a string here ("" when missing), so the chat id is at least "trigger_task_".
  // For example, run_id "r1" gives "trigger_task_r1".
  o["chat_id"] = "trigger_task_" + o["run_id"].get<std::string>();
  for (const char* key : {"prompt_tokens", "completion_tokens", "total_tokens", "cached_tokens",
                          "cache_creation_tokens"})
    o[key] = integer(key);
  o["max_input_tokens"] = real("max_input_tokens");
  o["cost"] = real("cost");
  return o;
}

}  // namespace vq_trigger::api

namespace vq_infra::json {

// Reads one trigger entry. A cut value returns the default config without reporting a failure. A
// non-object, a missing or non-string type, or an unknown tag reports a failure through the value
// and also returns a default config.
vq_trigger::api::TriggerConfig ValueReader<vq_trigger::api::TriggerConfig>::read(const ValueRef& v) {
  using namespace vq_trigger::api;
  if (v.is_cut()) return {};
  if (!v.is_object()) {
    v.fail_type("internally tagged enum TriggerConfig");
    return {};
  }
  auto tag = v.member("type");
  if (!tag) {
    v.fail("missing field `type`");
    return {};
  }
  if (!tag->is_string()) {
    tag->fail_type("variant identifier");
    return {};
  }
  // Tags compare exactly, so "Schedule" with a capital falls through to the unknown-variant
  // failure.
  const std::string kind = tag->text();
  if (kind == "schedule") return read_detached<ScheduleFields>(v).c;
  if (kind == "file_watch") return read_detached<FileWatchFields>(v).c;
  if (kind == "webhook") return read_detached<WebhookFields>(v).c;
  if (kind == "event") return read_detached<EventFields>(v).c;
  tag->fail_at_end("unknown variant `" + kind + "`, expected one of `schedule`, `file_watch`, `webhook`, `event`");
  return {};
}

}  // namespace vq_infra::json
