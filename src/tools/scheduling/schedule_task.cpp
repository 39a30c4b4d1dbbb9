/*
 * Implements the schedule_task tool's schema, validation, dispatch, trigger building, task
 * creation and the HTTP helper that the action handlers call. execute reads the action (default
 * "create"), requires a string task_id for per-task actions and calls the matching handler.
 * Handlers build JSON bodies and call api_request, which sends one request to settings_.endpoint
 * through a new client and turns transport failures, 404 and non-2xx replies into error text.
 * Relative "after" delays become absolute "once" timestamps in the configured zone via
 * delay_minutes and after_to_once, which update also reaches through schedule_trigger. Failures
 * reach the model as error ToolResults built by scheduler_error_result.
 */
#include "tools/scheduling/schedule_task.h"

#include "infra/http_client/http_client.h"
#include "infra/json/json.h"
#include "infra/log/log.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace vq_tools::scheduling {
namespace {

namespace http = vq_infra::http_client;
constexpr const char* kTarget = "vq_tools::scheduling";
// Total timeout for each request made by api_request.
constexpr std::chrono::seconds kRequestTimeout{30};
// The shortest delay that after_to_once accepts.
constexpr std::int64_t kMinAfterMinutes = 5;

Json string_property(const char* description) { return {{"type", "string"}, {"description", description}}; }

bool has(const Json& params, const char* key) { return params.contains(key); }

std::optional<std::string> text_param(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Missing, non-string or non-object input all mean "create".
std::string action_of(const Json& params) {
  return params.is_object() ? text_param(params, "action").value_or("create") : "create";
}

// Tries the named zone, then the machine's zone, then UTC; locate_zone throws on unknown names, so
// a bad configured zone quietly becomes the machine zone. The final UTC lookup is not guarded.
const date::time_zone* zone_or_machine(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

}  // namespace

// The message is both the error text and the result {"error": message}, so it appears in both
// places.
ToolResult scheduler_error_result(const std::string& message) {
  auto r = ToolResult::make_error("", message);
  r.result = Json{{"error", message}};
  return r;
}

// Falls back to "UTC" when the machine zone cannot be determined.
std::string machine_zone_name() {
  try {
    return std::string(date::current_zone()->name());
  } catch (const std::exception&) {
    return "UTC";
  }
}

// Sign comes from the offset, hours and minutes from its magnitude, leftover seconds dropped.
// Example: -19800 gives 330 minutes, so "-05:30"; 3600 gives "+01:00"; 0 gives "+00:00".
std::string utc_offset_text(long offset_seconds) {
  const long minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  return fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string zone_offset_text(const std::string& zone, std::chrono::system_clock::time_point when) {
  // The offset is taken at `when`, so daylight-saving changes are reflected; an unknown zone falls
  // back as in zone_or_machine.
  const auto info = zone_or_machine(zone)->get_info(date::floor<std::chrono::seconds>(when));
  return utc_offset_text(static_cast<long>(info.offset.count()));
}

// Accepts ASCII digits, optional whitespace, then one 'm' or 'h' (either case) ending the string.
// Examples: "10m" gives 10, "2 H" gives 120; "1.5h", " 10m", "10" and "10min" give nullopt.
std::optional<std::int64_t> delay_minutes(const std::string& value) {
  std::size_t digits = 0;
  while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]))) ++digits;
  std::size_t unit = digits;
  while (unit < value.size() && std::isspace(static_cast<unsigned char>(value[unit]))) ++unit;
  // unit + 1 must equal the size, so exactly one character follows the digits and spaces.
  if (digits == 0 || unit + 1 != value.size()) return std::nullopt;
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(value[unit])));
  if (letter != 'm' && letter != 'h') return std::nullopt;
  std::int64_t minutes = 0;
  // Only the digit run is parsed; a number too large for int64 sets ec and is refused.
  auto [end, ec] = std::from_chars(value.data(), value.data() + digits, minutes);
  // Delays beyond a century are refused like malformed ones.
  constexpr std::int64_t kMaxMinutes = std::int64_t{100} * 366 * 24 * 60;
  if (ec != std::errc() || minutes > kMaxMinutes) return std::nullopt;
  return letter == 'h' ? minutes * 60 : minutes;
}

// Example: zone UTC, now at 10:00:30.7 and "1h": floor gives 10:00:30, plus 60 minutes is
// 11:00:30, rendered as that day's "...T11:00:30+00:00". "4m" is refused by the minimum.
std::expected<std::string, std::string> after_to_once(const std::string& value, const std::string& zone,
                                                      std::chrono::system_clock::time_point now) {
  const auto minutes = delay_minutes(value);
  if (!minutes)
    return std::unexpected("Invalid after duration '" + value +
                           "'. Expected format: '<number>m' or '<number>h', e.g. '10m', '1h'.");
  if (*minutes < kMinAfterMinutes)
    return std::unexpected(
        fmt::format("After duration must be at least {} minutes, got {}m.", kMinAfterMinutes, *minutes));
  // Sub-second time is dropped so the output has whole seconds.
  const auto at = date::floor<std::chrono::seconds>(now) + std::chrono::minutes(*minutes);
  const date::zoned_seconds local(zone_or_machine(zone), at);
  // Wall time and offset both come from the instant `at`, so a daylight-saving change between now
  // and then still yields a matching offset.
  return date::format("%Y-%m-%dT%H:%M:%S", local) + zone_offset_text(zone, at);
}

// The schema lists no required keys because they depend on the action; validate and the handlers
// enforce them.
Json SchedulerTool::parameters() const {
  Json action = {{"type", "string"},
                 {"enum", {"create", "deactivate", "activate", "check", "delete", "list", "update"}},
                 {"default", "create"},
                 {"description",
                  "Action to perform on the task. Use 'update' with task_id to modify name, message, or "
                  "schedule_value. Heartbeat tasks can only modify schedule_value."}};
  Json schedule_type = {{"type", "string"},
                        {"enum", {"once", "after", "interval", "daily", "weekly", "monthly", "file_watch"}},
                        {"description",
                         "Type of trigger (required for create action). Use 'after' for relative delays (e.g. '10m', "
                         "'1h'). Use 'file_watch' when the user wants to react to file changes."}};
  Json paths = {{"type", "array"},
                {"items", {{"type", "string"}}},
                {"description",
                 "List of relative paths to watch for file changes (required when schedule_type='file_watch'). "
                 "Paths are relative to the project root. Examples: ['src/'], ['data/report.csv', 'config/']"}};
  Json event_types = {
      {"type", "array"},
      {"items", {{"type", "string"}, {"enum", {"modified", "created", "deleted", "moved"}}}},
      {"description",
       "Types of file events to watch (optional, only for file_watch). Default: all types (modified, created, "
       "deleted, moved). Example: ['modified', 'created']"}};
  Json properties = Json::object();
  properties["action"] = std::move(action);
  properties["task_id"] = string_property(
      "OrvikTask ID (required for deactivate, activate, check, delete actions). Use task_id returned from create or "
      "list.");
  properties["message"] = string_property(
      "The concrete action to execute when triggered (required for create). Sent to a new agent with no "
      "conversation history. Must be imperative, self-contained, and free of scheduling language. See tool "
      "description for rules.");
  properties["schedule_type"] = std::move(schedule_type);
  properties["schedule_value"] = string_property(
      "Value based on schedule_type. See tool description for formats. Not needed for file_watch. (required for "
      "create, except file_watch)");
  properties["name"] = string_property(
      "Short, concise name for the task (required for create). Should clearly summarize the task purpose in a few "
      "words. E.g. 'Daily Project Report', 'Hourly Stock Monitor', 'Meeting Reminder'.");
  properties["emoji_icon"] = string_property(
      "A single emoji that represents the task's characteristic (required for create). Choose an emoji that "
      "intuitively reflects the task nature. E.g. '\U0001F4CA' for reports, '\u23F0' for reminders, '\U0001F4C8' "
      "for monitoring, '\U0001F4E7' for emails.");
  properties["context"] = {{"type", "object"},
                           {"description", "Additional context to pass with the message (optional for create action)"}};
  properties["paths"] = std::move(paths);
  properties["event_types"] = std::move(event_types);
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array()}};
}

// Checks presence only, not types. Per-task actions need task_id, list needs nothing, and create
// needs message, schedule_type, name, emoji_icon and either paths (file_watch) or schedule_value;
// an unknown action fails.
bool SchedulerTool::validate(const Json& params) const {
  if (!params.is_object()) return false;
  const std::string action = action_of(params);
  if (action == "deactivate" || action == "activate" || action == "check" || action == "delete" ||
      action == "update")
    return has(params, "task_id");
  if (action == "list") return true;
  if (action != "create") return false;
  // A missing or non-string schedule_type compares unequal and so requires schedule_value.
  const bool file_watch = text_param(params, "schedule_type") == "file_watch";
  for (const char* key : {"message", "schedule_type", file_watch ? "paths" : "schedule_value", "name", "emoji_icon"})
    if (!has(params, key)) return false;
  return true;
}

boost::asio::awaitable<std::expected<Json, std::string>> SchedulerTool::api_request(const std::string& method,
                                                                                    const std::string& path,
                                                                                    std::optional<Json> body) const {
  // Methods outside this set fail before any client is built.
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
    co_return std::unexpected("Unknown HTTP method: " + method);
  // task_type is stripped from object PUT bodies; body is this function's own copy, so callers'
  // JSON is untouched.
  if (method == "PUT" && body && body->is_object()) body->erase("task_type");
  // A new client is built per call, each with the 30-second total timeout.
  auto client = http::HttpClient::create({.total_timeout = kRequestTimeout});
  if (!client) co_return std::unexpected(client.error().message);
  http::Request request;
  request.method = method;
  // path may carry a query string, as list's does.
  request.url = settings_.endpoint + "/" + path;
  if (body) {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = vq_infra::json::to_string(*body);
  }
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  const long status = response->status();
  // 404 is checked before reading the body and always maps to the fixed text that the action
  // handlers prefix.
  if (status == 404) co_return std::unexpected(std::string("OrvikTask not found"));
  auto text = co_await response->read_all();
  if (!text) co_return std::unexpected(text.error().message);
  // Other non-2xx replies report status, reason phrase and the raw body.
  if (status < 200 || status > 299)
    co_return std::unexpected(
        fmt::format("API request failed: {} {} - {}", status, http::reason_phrase(status), *text));
  // An empty DELETE reply counts as null; an empty reply to any other method fails JSON parsing.
  if (method == "DELETE" && text->empty()) co_return Json(nullptr);
  auto parsed = vq_infra::json::parse(*text);
  if (!parsed) co_return std::unexpected(parsed.error().message);
  co_return std::move(*parsed);
}

// create and list are dispatched before the task_id check since they need none; task_id must be a
// JSON string here, while validate only checks that it exists.
boost::asio::awaitable<ToolOutcome> SchedulerTool::execute(Json params, CancelFlag) const {
  const std::string action = action_of(params);
  if (action == "create") co_return co_await create(params);
  if (action == "list") co_return co_await list();
  if (action != "activate" && action != "deactivate" && action != "check" && action != "delete" &&
      action != "update")
    co_return scheduler_error_result("Unknown action: " + action);
  const auto task_id = params.is_object() ? text_param(params, "task_id") : std::nullopt;
  if (!task_id) co_return scheduler_error_result("missing field: task_id");
  if (action == "check") co_return co_await check(*task_id);
  if (action == "activate") co_return co_await set_status(*task_id, "active");
  if (action == "deactivate") co_return co_await set_status(*task_id, "paused");
  if (action == "delete") co_return co_await remove(*task_id);
  co_return co_await update(*task_id, params);
}

// Only "after" is rewritten, into a once trigger at an absolute time; any other type and value
// pass through unchecked. Every trigger carries the configured time_zone name, even when zone
// lookup fell back. Example: ("after", "15m") gives schedule_type "once" with a timestamp 15
// minutes ahead.
std::expected<Json, ToolResult> SchedulerTool::schedule_trigger(std::string schedule_type,
                                                                const std::string& value) const {
  std::string schedule_value = value;
  if (schedule_type == "after") {
    auto once = after_to_once(value, settings_.time_zone, std::chrono::system_clock::now());
    if (!once) return std::unexpected(scheduler_error_result(once.error()));
    schedule_value = std::move(*once);
    schedule_type = "once";
  }
  Json trigger = Json::object();
  trigger["type"] = "schedule";
  trigger["schedule_type"] = std::move(schedule_type);
  trigger["schedule_value"] = std::move(schedule_value);
  trigger["timezone"] = settings_.time_zone;
  return trigger;
}

// Order: required strings, recursion guard, trigger, body, POST. name is optional here although
// validate requires it.
boost::asio::awaitable<ToolResult> SchedulerTool::create(const Json& params) const {
  const auto message = text_param(params, "message");
  if (!message) co_return scheduler_error_result("missing field: message");
  const auto schedule_type = text_param(params, "schedule_type");
  if (!schedule_type) co_return scheduler_error_result("missing field: schedule_type");
  const auto name = text_param(params, "name");
  // context defaults to {}; it is sent back verbatim in the body.
  const Json context = params.contains("context") ? params["context"] : Json::object();
  // A context source of "scheduler" or "trigger" marks a call from inside a scheduled task and is
  // refused with a structured explanation; a non-object context skips this check.
  if (auto source = context.is_object() ? text_param(context, "source") : std::nullopt;
      source == "scheduler" || source == "trigger") {
    const std::string refusal = "Recursive call forbidden: scheduled tasks cannot create new scheduled tasks";
    auto r = ToolResult::make_error("", refusal);
    Json data = Json::object();
    data["error"] = "Recursive call forbidden";
    data["message"] =
        "Scheduled tasks are not allowed to create new scheduled tasks to prevent infinite recursion and nesting";
    data["reason"] = "Detected request source as '" + *source + "', indicating this code is executing within a "
                     "scheduled task";
    data["recommendation"] = "If you need periodic tasks, create them in the original agent session, not within a "
                             "scheduled task";
    r.result = std::move(data);
    co_return r;
  }

  Json trigger = Json::object();
  if (*schedule_type == "file_watch") {
    if (!params.contains("paths")) co_return scheduler_error_result("missing field: paths (required for file_watch)");
    trigger["type"] = "file_watch";
    // paths and event_types are copied as given, without checks.
    trigger["paths"] = params["paths"];
    if (params.contains("event_types")) trigger["event_types"] = params["event_types"];
  } else {
    const auto value = text_param(params, "schedule_value");
    if (!value) co_return scheduler_error_result("missing field: schedule_value");
    auto made = schedule_trigger(*schedule_type, *value);
    if (!made) co_return std::move(made.error());
    trigger = std::move(*made);
  }

  const SchedulerSession& s = session_;
  Json agent_config = Json::object();
  agent_config["agent_type"] = s.agent_type;
  agent_config["agent_id"] = s.agent_id;
  agent_config["name"] = s.agent_name;
  agent_config["workspace"] = s.workspace;
  // An empty org_id becomes null.
  agent_config["org_id"] = s.org_id.empty() ? Json(nullptr) : Json(s.org_id);
  agent_config["human_user_id"] = s.human_user_id;
  agent_config["session_id"] = s.session_id;
  agent_config["original_chat_id"] = vq_infra::json::or_null(s.original_chat_id);
  agent_config["original_app_id"] = vq_infra::json::or_null(s.original_app_id);
  // A non-object additional_params is replaced by {}.
  agent_config["additionalParams"] = s.additional_params.is_object() ? s.additional_params : Json::object();
  Json body = Json::object();
  body["message"] = *message;
  body["triggers"] = Json::array({std::move(trigger)});
  body["context"] = context;
  body["agent_type"] = s.agent_type;
  body["agent_config"] = std::move(agent_config);
  body["callback_url"] = nullptr;
  // POST bodies keep task_type; only PUT bodies have it stripped by api_request.
  body["task_type"] = "common";
  if (!s.human_user_id.empty()) body["user_id"] = s.human_user_id;
  // The project id is left out when empty or "unknown".
  if (!settings_.project_id.empty() && settings_.project_id != "unknown")
    body["coding_project_id"] = settings_.project_id;
  if (name) body["name"] = *name;

  const std::string method = "POST";
  const std::string path = "orvik_tasks";
  auto answer = co_await api_request(method, path, std::move(body));
  if (!answer) {
    VQ_ERROR(kTarget, "Error creating OrvikTask: {}", answer.error());
    co_return scheduler_error_result("Failed to create OrvikTask: " + answer.error());
  }
  // task_id is removed from the created task, as with other actions' results.
  if (answer->is_object()) answer->erase("task_id");
  // The display falls back to "(unnamed)" when no name string was given.
  co_return ToolResult::make_success("", std::move(*answer))
      .with_display("[schedule_task] created: " + name.value_or("(unnamed)"));
}

}  // namespace vq_tools::scheduling
