// The task answer: the task row, its action settings, its triggers and a
// summary of its runs.
#include "trigger/api/handlers.h"

namespace vq_trigger::api {

namespace {

// Gives the member only when `o` is an object and the member is a string; anything else, such as a
// number stored under "status", gives the fallback, which may be a string or null.
Json text_or(const Json& o, const char* key, Json fallback) {
  if (!o.is_object()) return fallback;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? *it : fallback;
}

// Keeps a member of any JSON type as it is, and gives null when `o` is not an object or the key is
// absent.
Json any_or_null(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() ? *it : Json(nullptr);
}

// Text elements of a list member; null when the member is missing or no list.
Json text_list(const Json& config, const char* key) {
  // find is only called on an object; for anything else the iterator is set to end, so the next
  // check gives null.
  auto it = config.is_object() ? config.find(key) : config.end();
  if (it == config.end() || !it->is_array()) return nullptr;
  Json out = Json::array();
  // Non-text elements are dropped: ["a", 3, "b"] gives ["a", "b"], and an empty list stays an
  // empty list rather than null.
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item);
  return out;
}

// Runs one store read and turns any std::exception into a value-initialized result: an empty
// optional, an empty vector or a zero count. A failed read then leaves its part of the answer
// empty instead of failing the whole answer.
template <class F>
auto or_empty(F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception&) {
    return {};
  }
}

Json schedule_trigger_info(const Json& t) {
  Json info = Json::object();
  // The key is checked before it is read; without a config, every config read below falls back.
  const Json config = t.contains("config") ? t["config"] : Json::object();
  // A row with no text type is treated as a schedule trigger, so none of the file-watch fields are
  // filled.
  const Json type = text_or(t, "type", "schedule");
  info["trigger_id"] = text_or(t, "trigger_id", "");
  info["type"] = type;
  info["schedule_type"] = text_or(config, "schedule_type", "");
  info["schedule_value"] = text_or(config, "schedule_value", "");
  info["status"] = text_or(t, "status", "");
  info["next_scheduled_time"] = text_or(t, "next_scheduled_time", nullptr);
  info["timezone"] = text_or(t, "timezone", nullptr);
  info["created_at"] = text_or(t, "created_at", "");
  // Other kinds get null for all five lists and for recursive, so every trigger entry has the same
  // keys as a webhook entry.
  const bool file_watch = type == "file_watch";
  for (const char* key : {"paths", "resolved_paths", "patterns", "ignore_patterns", "event_types"})
    info[key] = file_watch ? text_list(config, key) : Json(nullptr);
  auto recursive = config.is_object() ? config.find("recursive") : config.end();
  // recursive is copied only when it is stored as a boolean; any other value gives null.
  info["recursive"] = file_watch && recursive != config.end() && recursive->is_boolean() ? *recursive : Json(nullptr);
  info["webhook_token"] = nullptr;
  info["webhook_url"] = nullptr;
  return info;
}

// Webhook rows keep their id under "id" and their token under "token". The schedule-only fields
// get fixed values: schedule_type "webhook", timezone "UTC" and no next time.
Json webhook_trigger_info(const Json& t) {
  Json info = Json::object();
  info["trigger_id"] = text_or(t, "id", "");
  info["type"] = "webhook";
  info["schedule_type"] = "webhook";
  info["schedule_value"] = "";
  info["status"] = text_or(t, "status", "");
  info["next_scheduled_time"] = nullptr;
  info["timezone"] = "UTC";
  info["created_at"] = text_or(t, "created_at", "");
  for (const char* key : {"paths", "resolved_paths", "patterns", "ignore_patterns", "event_types", "recursive"})
    info[key] = nullptr;
  info["webhook_token"] = text_or(t, "token", "");
  info["webhook_url"] = nullptr;
  return info;
}

}  // namespace

// A task whose status is "deleted" gives no answer; a status stored as a non-string reads as null
// and passes this check.
std::optional<Json> build_orvik_task_response(storage::Store& store, const Json& task) {
  if (text_or(task, "status", nullptr) == "deleted") return std::nullopt;
  // `id` keys the task's triggers, while `task_id` keys its task row and its executions.
  // get<std::string> cannot throw here because the fallback is also a string.
  const std::string id = text_or(task, "id", "").get<std::string>();
  const std::string task_id = text_or(task, "task_id", "").get<std::string>();

  Json settings = nullptr;
  // Settings are action_config.params when the action is an object with params, otherwise
  // action_config itself: {"params":{"message":"hi"}} and {"message":"hi"} both give
  // {"message":"hi"}. With no row, or a failed read, settings stay null and every settings field
  // below falls back.
  if (auto row = or_empty([&] { return store.get_task(task_id); })) {
    const Json& action = (*row)["action_config"];
    settings = action.is_object() && action.contains("params") ? action["params"] : action;
  }

  Json triggers = Json::array();
  // Schedule-table triggers come first, then webhook triggers. A failed listing adds nothing for
  // its table.
  for (const auto& t : or_empty([&] { return store.list_schedule_triggers_by_orvik_task(id); }))
    triggers.push_back(schedule_trigger_info(t));
  for (const auto& t : or_empty([&] { return store.list_webhook_triggers_by_orvik_task(id); }))
    triggers.push_back(webhook_trigger_info(t));

  // The single row that list_executions gives with limit 1 and offset 0 is what every last_* field
  // reports.
  const auto runs = or_empty([&] { return store.list_executions(std::nullopt, task_id, 1, 0); });
  const Json* last = runs.empty() ? nullptr : &runs.front();
  std::int64_t total_runs = 0;
  // The count is queried only when a run exists; with no run, or a failed count, total_runs stays
  // 0.
  if (last) total_runs = or_empty([&] { return store.count_executions(task_id); });

  Json r = Json::object();
  r["id"] = id;
  r["name"] = text_or(task, "name", "");
  r["task_id"] = task_id;
  r["message"] = text_or(settings, "message", "");
  r["status"] = text_or(task, "status", "");
  r["task_type"] = text_or(task, "task_type", "general");
  r["triggers"] = std::move(triggers);
  r["agent_type"] = text_or(settings, "agent_type", nullptr);
  r["context"] = any_or_null(settings, "context");
  r["agent_config"] = any_or_null(settings, "agent_config");
  r["callback_url"] = text_or(settings, "callback_url", nullptr);
  r["coding_project_id"] = text_or(task, "coding_project_id", nullptr);
  r["user_id"] = text_or(task, "user_id", nullptr);
  r["created_at"] = text_or(task, "created_at", "");
  r["updated_at"] = text_or(task, "updated_at", nullptr);
  r["last_run"] = last ? text_or(*last, "started_at", nullptr) : Json(nullptr);
  r["total_runs"] = total_runs;
  r["last_execution_status"] = last ? text_or(*last, "status", nullptr) : Json(nullptr);
  r["last_execution_result"] = last ? any_or_null(*last, "result") : Json(nullptr);
  r["last_execution_error"] = last ? text_or(*last, "error", nullptr) : Json(nullptr);
  return r;
}

}  // namespace vq_trigger::api
