// The actions of schedule_task on existing tasks: list, check, activate,
// deactivate, delete and update.
#include "infra/log/log.h"
#include "tools/scheduling/schedule_task.h"
#include "infra/text/url_text.h"

namespace vq_tools::scheduling {
namespace {

constexpr const char* kTarget = "vq_tools::scheduling";
using vq_infra::text::percent_encode_component;

// The internal task behind a scheduled task is never shown to the model.
Json without_task_id(Json task) {
  // Non-object values pass through unchanged.
  if (task.is_object()) task.erase("task_id");
  return task;
}

// Returns a copy of the member, or null when `object` is not a JSON object or has no such key.
Json member_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// Only string members count; a number, null or missing member, or a non-object, gives nullopt.
std::optional<std::string> text_of(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Every summary has the same seven keys, with null for any the task lacks; all other fields,
// task_id included, are dropped.
Json task_summary(const Json& task) {
  Json summary = Json::object();
  for (const char* key : {"id", "name", "task_type", "last_run", "last_execution_status", "last_execution_result",
                          "last_execution_error"})
    summary[key] = member_or_null(task, key);
  return summary;
}

// The id goes through percent_encode_component before becoming the last path segment under
// orvik_tasks.
std::string task_path(const std::string& task_id) { return "orvik_tasks/" + percent_encode_component(task_id); }

}  // namespace

boost::asio::awaitable<ToolResult> SchedulerTool::list() const {
  // Tasks are filtered by project id and, only when the session has one, by original chat id.
  std::string path = "orvik_tasks?coding_project_id=" + percent_encode_component(settings_.project_id);
  if (session_.original_chat_id) path += "&original_chat_id=" + percent_encode_component(*session_.original_chat_id);
  const std::string method = "GET";
  auto answer = co_await api_request(method, path, std::nullopt);
  if (!answer) {
    VQ_ERROR(kTarget, "Error listing OrvikTasks: {}", answer.error());
    co_return scheduler_error_result("Failed to list OrvikTasks: " + answer.error());
  }
  Json tasks = Json::array();
  // The init-statement calls find only on objects; any reply without an "orvik_tasks" array yields
  // an empty list and total 0 rather than an error. Example: {"orvik_tasks": [a, b]} gives total 2
  // and two summaries.
  if (auto it = answer->is_object() ? answer->find("orvik_tasks") : answer->end();
      answer->is_object() && it != answer->end() && it->is_array())
    for (const auto& task : *it) tasks.push_back(task_summary(task));
  Json data = Json::object();
  data["total"] = static_cast<std::uint64_t>(tasks.size());
  data["tasks"] = std::move(tasks);
  co_return ToolResult::make_success("", std::move(data));
}

boost::asio::awaitable<ToolResult> SchedulerTool::check(const std::string& task_id) const {
  const std::string method = "GET";
  const std::string path = task_path(task_id);
  auto answer = co_await api_request(method, path, std::nullopt);
  if (!answer) {
    VQ_ERROR(kTarget, "Error checking OrvikTask {}: {}", task_id, answer.error());
    co_return scheduler_error_result("Failed to check OrvikTask: " + answer.error());
  }
  // The full task is returned minus task_id; a 404 arrives here as the error text "OrvikTask not
  // found".
  co_return ToolResult::make_success("", without_task_id(std::move(*answer)))
      .with_display("[schedule_task] check: " + task_id);
}

boost::asio::awaitable<ToolResult> SchedulerTool::set_status(const std::string& task_id,
                                                             const std::string& status) const {
  const std::string method = "PUT";
  const std::string path = task_path(task_id);
  std::optional<Json> body = Json{{"status", status}};
  auto answer = co_await api_request(method, path, std::move(body));
  if (!answer) {
    VQ_ERROR(kTarget, "Error updating OrvikTask {} to {}: {}", task_id, status, answer.error());
    // Callers pass "active" or "paused"; any status other than "active" is worded as deactivate.
    const char* verb = status == "active" ? "activate" : "deactivate";
    co_return scheduler_error_result(std::string("Failed to ") + verb + " OrvikTask: " + answer.error());
  }
  co_return ToolResult::make_success("", without_task_id(std::move(*answer)))
      .with_display("[schedule_task] " + status + ": " + task_id);
}

boost::asio::awaitable<ToolResult> SchedulerTool::remove(const std::string& task_id) const {
  const std::string get = "GET";
  const std::string del = "DELETE";
  const std::string path = task_path(task_id);
  // The task is fetched before deletion so the result can show what was removed; a failed fetch
  // does not stop the DELETE.
  auto before = co_await api_request(get, path, std::nullopt);
  Json snapshot = before ? std::move(*before) : Json::object();
  auto answer = co_await api_request(del, path, std::nullopt);
  if (!answer) {
    VQ_ERROR(kTarget, "Error deleting OrvikTask {}: {}", task_id, answer.error());
    co_return scheduler_error_result("Failed to delete OrvikTask: " + answer.error());
  }
  snapshot = without_task_id(std::move(snapshot));
  // After a failed fetch the snapshot is {}, so the result is just {"status": "deleted"}; a
  // non-object snapshot gets no status.
  if (snapshot.is_object()) snapshot["status"] = "deleted";
  co_return ToolResult::make_success("", std::move(snapshot)).with_display("[schedule_task] deleted: " + task_id);
}

// Runs in order: fetch the task, refuse a heartbeat message change, PUT name and message, PUT the
// first trigger, fetch again. Steps are not undone: when a later step fails, earlier writes
// remain.
boost::asio::awaitable<ToolResult> SchedulerTool::update(const std::string& task_id, const Json& params) const {
  const std::string get = "GET";
  const std::string put = "PUT";
  const std::string path = task_path(task_id);
  auto current = co_await api_request(get, path, std::nullopt);
  if (!current) co_return scheduler_error_result("Failed to fetch task: " + current.error());
  // A missing or non-string task_type counts as "common".
  const std::string task_type = text_of(*current, "task_type").value_or("common");
  const auto message = text_of(params, "message");
  const auto schedule_value = text_of(params, "schedule_value");
  const auto name = text_of(params, "name");

  // The refusal comes before any write, so a heartbeat update that includes a message changes
  // nothing.
  if (task_type == "heartbeat" && message) {
    const std::string refusal = "Cannot modify message for " + task_type + " task";
    auto r = ToolResult::make_error("", refusal);
    Json data = Json::object();
    data["error"] = refusal;
    data["allowed_fields"] = Json::array({"schedule_value"});
    data["hint"] = "Use activate/deactivate to toggle " + task_type + " on/off";
    r.result = std::move(data);
    co_return r;
  }

  Json fields = Json::object();
  if (name) fields["name"] = *name;
  if (message) fields["message"] = *message;
  // No fields request is sent when neither name nor message is a string.
  if (!fields.empty()) {
    std::optional<Json> body = std::move(fields);
    auto changed = co_await api_request(put, path, std::move(body));
    if (!changed) co_return scheduler_error_result("Failed to update task fields: " + changed.error());
  }

  if (schedule_value) {
    // Only the first trigger is read and rewritten; a task with no trigger array fails here after
    // the field update has already been sent.
    const Json triggers = member_or_null(*current, "triggers");
    if (!triggers.is_array() || triggers.empty())
      co_return scheduler_error_result("No trigger found on this task to update");
    const Json& first = triggers.front();
    // The id is read from "trigger_id", else from "id".
    const std::string trigger_id =
        text_of(first, "trigger_id").or_else([&] { return text_of(first, "id"); }).value_or("");
    // The model may name the new schedule "after" (a delay from now); a
    // one-off trigger also takes a delay as its value.
    std::string schedule_type = text_of(first, "schedule_type").value_or("interval");
    // Example: a once trigger given "30m" parses as a 30-minute delay, becomes "after", and
    // schedule_trigger turns it into a once timestamp 30 minutes from now; an absolute timestamp
    // fails delay_minutes and stays once. A missing schedule_type in params compares unequal to
    // "after".
    if (text_of(params, "schedule_type") == "after" || (schedule_type == "once" && delay_minutes(*schedule_value)))
      schedule_type = "after";
    auto trigger = schedule_trigger(schedule_type, *schedule_value);
    // schedule_trigger already returns a finished error ToolResult, which is passed straight back.
    if (!trigger) co_return std::move(trigger.error());
    const std::string trigger_path = path + "/triggers/" + percent_encode_component(trigger_id);
    std::optional<Json> body = std::move(*trigger);
    auto changed = co_await api_request(put, trigger_path, std::move(body));
    if (!changed) co_return scheduler_error_result("Failed to update trigger: " + changed.error());
  }

  // Fetched again so the result shows server state after both writes, not the locally built
  // request.
  auto refreshed = co_await api_request(get, path, std::nullopt);
  if (!refreshed) co_return scheduler_error_result("Failed to fetch updated task: " + refreshed.error());
  co_return ToolResult::make_success("", without_task_id(std::move(*refreshed)))
      .with_display("[schedule_task] updated: " + task_id);
}

}  // namespace vq_tools::scheduling
