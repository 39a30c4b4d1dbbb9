// schedule_task against the real scheduled-task API: the trigger routes of
// this server over a real trigger database, served on a loopback port.
#include "agents/coding/tools.h"
#include "server/api/triggers.h"
#include "support/scoped_env.h"
#include "support/test_server.h"
#include "tools/scheduling/schedule_task.h"
#include "tools/workspace_fixture.h"
#include "trigger/manager.h"

#include <date/date.h>

using vq_core::tools::Json;
using vq_core::tools::ToolExecutor;
using vq_core::tools::ToolResult;
namespace scheduling = vq_tools::scheduling;
using namespace std::chrono_literals;

namespace {

// Each test gets its own trigger database and workspace base under base_, plus a loopback server
// that mounts only the trigger routes. The tool and api_get therefore read and write the same
// store. SetUp must run before tools(), since tools() reads the server's port.
class ScheduleTask : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    vq_trigger::TriggerSettings settings;
    settings.db_path = (base_ / "trigger.db").string();
    settings.workspace_base = (base_ / "projects").string();
    auto manager = vq_trigger::TriggerManager::create(settings);
    // The assertion stops the test before manager_ is dereferenced, and a failed create prints its
    // error text.
    ASSERT_TRUE(manager) << manager.error();
    manager_ = *manager;
    vq_server::http::Router root;
    // Every trigger route is nested under /api/v1, the same prefix api_get adds to its targets.
    root.nest("/api/v1", vq_server::api::triggers::routes(manager_));
    server_ = std::make_unique<vq_test::TestServer>(std::move(root));
  }

  // The tool set of a session in project "p1" whose user is in Shanghai.
  ToolExecutor tools(Json context_info = Json::object()) {
    // The tool reads the API address from this variable, so it is set here with the loopback port
    // before registration. With the search keys unset, the web search tools stay out of the
    // registry whatever the host sets.
    env_.set("TRIGGER_API_URL", "http://127.0.0.1:" + std::to_string(server_->port()) + "//");
    env_.unset("TAVILY_API_KEY").unset("BAIDU_QIANFAN_API_KEY");
    auto request = std::make_shared<vq_agent_coding::tools::CodingToolRequest>();
    request->agent_id = "agent-1";
    request->agent_type = "coding_agent";
    request->agent_name = "Coder";
    request->org_id = "";
    request->human_user_id = "u1";
    request->session_id = "s1";
    request->chat_id = "chat-1";
    request->workspace = ws_ / "p1";
    // Create and update use this zone for times of day: 09:00 here is 01:00 UTC, as the first test
    // checks.
    request->agent_settings = {{"timezone", "Asia/Shanghai"}};
    // context_info decides which tools register; with source "trigger" schedule_task is left out,
    // as TriggerRunsHaveNoScheduler shows.
    request->context_info = std::move(context_info);
    auto registry = vq_test::run_async(vq_agent_coding::tools::register_coding_tools(request));
    // A registration failure becomes an exception, so a test fails at once instead of running with
    // no tools.
    if (!registry) throw std::runtime_error(registry.error());
    return ToolExecutor(std::move(*registry));
  }

  // Every call uses the id "call-1", which the result echoes back; run_async waits for the
  // asynchronous execute to finish.
  static ToolResult run(const ToolExecutor& ex, Json params) {
    return vq_test::run_async(ex.execute("call-1", "schedule_task", std::move(params)));
  }

  // A raw look at the API, as a client other than the tool sees it.
  Json api_get(const std::string& target) const {
    auto answer = server_->request("GET", "/api/v1/" + target);
    auto parsed = vq_infra::json::parse(answer.body);
    // If the body is not JSON, the HTTP status comes back as a JSON number, so a comparison
    // against an object still fails visibly.
    return parsed ? *parsed : Json(answer.status);
  }

  vq_test::ScopedEnv env_;
  std::shared_ptr<vq_trigger::TriggerManager> manager_;
  std::unique_ptr<vq_test::TestServer> server_;
};

// A file_watch task carries its targets in "paths", and every other type puts its value in
// "schedule_value". emoji_icon is always set because a create without it fails validation, as the
// second test shows.
Json create_args(const std::string& type, Json value_or_paths, const std::string& name) {
  Json args = {{"action", "create"}, {"message", "Run the report script and send the summary"},
               {"schedule_type", type}, {"name", name}, {"emoji_icon", "\U0001F4CA"}};
  if (type == "file_watch")
    args["paths"] = std::move(value_or_paths);
  else
    args["schedule_value"] = std::move(value_or_paths);
  return args;
}

// Reads timestamps such as next_scheduled_time, which carry milliseconds and a trailing Z.
// Flooring to seconds lets the results be compared with whole-second bounds.
std::chrono::sys_seconds parse_utc(const std::string& text) {
  std::istringstream in(text);
  std::chrono::sys_time<std::chrono::milliseconds> t;
  in >> date::parse("%FT%TZ", t);
  return std::chrono::floor<std::chrono::seconds>(t);
}

}  // namespace

// Takes one session through every action in order. Later steps depend on daily_id and on the task
// count left by the earlier creates.
TEST_F(ScheduleTask, CreateListUpdateDeactivateDeleteOnTheRealApi) {
  auto ex = tools();
  // Daily at 09:00 in the session's zone.
  auto daily = run(ex, create_args("daily", "09:00", "Daily Report"));
  ASSERT_TRUE(daily.success) << daily.error.value_or("");
  EXPECT_EQ(daily.call_id, "call-1");
  EXPECT_EQ(daily.display_to_user, "[schedule_task] created: Daily Report");
  const Json& created = *daily.result;
  // The created task is keyed only by "id"; no "task_id" copy appears in the result.
  EXPECT_FALSE(created.contains("task_id"));
  const std::string daily_id = created["id"];
  EXPECT_EQ(created["triggers"][0]["schedule_type"], "daily");
  EXPECT_EQ(created["triggers"][0]["timezone"], "Asia/Shanghai");
  // 09:00 in Asia/Shanghai (UTC+8) is 01:00 UTC. Only the time suffix is checked, since the day of
  // the next run depends on when the test runs.
  EXPECT_TRUE(created["triggers"][0]["next_scheduled_time"].get<std::string>().ends_with("T01:00:00.000Z"));

  // "after" becomes a one-off run ten minutes from now, written in the zone.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // "10 M" shows the unit may follow a space and may be upper case. The next run must fall between
  // before+10min and before+11min: before is floored to the second, and the extra minute allows
  // for test time.
  auto after = run(ex, create_args("after", "10 M", "Reminder"));
  ASSERT_TRUE(after.success) << after.error.value_or("");
  const Json once = (*after.result)["triggers"][0];
  EXPECT_EQ(once["schedule_type"], "once");
  // The once value is written as local time with the zone's +08:00 offset, while
  // next_scheduled_time is in UTC.
  EXPECT_TRUE(once["schedule_value"].get<std::string>().ends_with("+08:00")) << once;
  const auto next = parse_utc(once["next_scheduled_time"]);
  EXPECT_GE(next, before + 10min);
  EXPECT_LE(next, before + 11min);

  // A watch of the project's src folder, resolved under the workspace base.
  Json watch = create_args("file_watch", Json::array({"src/"}), "Watch sources");
  watch["event_types"] = Json::array({"modified"});
  auto watched = run(ex, watch);
  ASSERT_TRUE(watched.success) << watched.error.value_or("");
  // The relative "src/" resolves against the p1 project folder under the workspace base, and its
  // trailing slash is kept.
  EXPECT_EQ((*watched.result)["triggers"][0]["resolved_paths"],
            Json::array({(base_ / "projects" / "p1" / "src/").string()}));
  EXPECT_EQ((*watched.result)["triggers"][0]["event_types"], Json::array({"modified"}));

  // The listing holds the three and the project's heartbeat task.
  auto listed = run(ex, {{"action", "list"}});
  ASSERT_TRUE(listed.success) << listed.error.value_or("");
  // Four tasks: daily, once and file watch, plus the project's heartbeat task, which no create
  // here made.
  EXPECT_EQ((*listed.result)["total"], 4);
  std::string heartbeat_id;
  for (const auto& t : (*listed.result)["tasks"]) {
    // Each listed task has exactly seven fields.
    EXPECT_EQ(t.size(), 7u);
    if (t["task_type"] == "heartbeat") heartbeat_id = t["id"];
  }
  ASSERT_FALSE(heartbeat_id.empty());
  // A heartbeat task allows only schedule_value to change, and the refusal lists that field under
  // allowed_fields.
  auto refused = run(ex, {{"action", "update"}, {"task_id", heartbeat_id}, {"message", "other"}});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "Cannot modify message for heartbeat task");
  EXPECT_EQ((*refused.result)["allowed_fields"], Json::array({"schedule_value"}));

  // A new time and name: the zone stays and the next run follows the new time.
  auto updated = run(ex, {{"action", "update"}, {"task_id", daily_id}, {"schedule_value", "10:30"}, {"name", "Late"}});
  ASSERT_TRUE(updated.success) << updated.error.value_or("");
  EXPECT_EQ(updated.display_to_user, "[schedule_task] updated: " + daily_id);
  EXPECT_EQ((*updated.result)["name"], "Late");
  const Json trigger = (*updated.result)["triggers"][0];
  EXPECT_EQ(trigger["schedule_value"], "10:30");
  EXPECT_EQ(trigger["timezone"], "Asia/Shanghai");
  EXPECT_TRUE(trigger["next_scheduled_time"].get<std::string>().ends_with("T02:30:00.000Z")) << trigger;

  auto paused = run(ex, {{"action", "deactivate"}, {"task_id", daily_id}});
  ASSERT_TRUE(paused.success) << paused.error.value_or("");
  EXPECT_EQ(paused.display_to_user, "[schedule_task] paused: " + daily_id);
  // api_get reads the task straight from the API, which shows the pause reached the store and is
  // not only in the tool's reply.
  EXPECT_EQ(api_get("orvik_tasks/" + daily_id)["status"], "paused");

  auto deleted = run(ex, {{"action", "delete"}, {"task_id", daily_id}});
  ASSERT_TRUE(deleted.success) << deleted.error.value_or("");
  // Delete returns the task's last state, which is why the name is the updated "Late".
  EXPECT_EQ((*deleted.result)["status"], "deleted");
  EXPECT_EQ((*deleted.result)["name"], "Late");
  EXPECT_EQ(api_get("orvik_tasks/" + daily_id), (Json{{"error", "Not found"}}));
  // Once the task is deleted, check fails with the API's not-found text, and the result repeats
  // the error under "error".
  auto gone = run(ex, {{"action", "check"}, {"task_id", daily_id}});
  EXPECT_EQ(gone.error, "Failed to check OrvikTask: OrvikTask not found");
  EXPECT_EQ((*gone.result)["error"], *gone.error);
}

// Each case fails either in the tool or at the API. The final listing shows that no refused create
// left a task behind.
TEST_F(ScheduleTask, RefusesBeforeSendingAndReportsTheApiRefusal) {
  auto ex = tools();
  auto daily = run(ex, create_args("daily", "09:00", "x"));
  ASSERT_TRUE(daily.success) << daily.error.value_or("");
  const std::string id = (*daily.result)["id"];
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {create_args("after", "4m", "x"), "After duration must be at least 5 minutes, got 4m."},
      {create_args("after", "0h", "x"), "After duration must be at least 5 minutes, got 0m."},
      {create_args("after", "1.5h", "x"),
       "Invalid after duration '1.5h'. Expected format: '<number>m' or '<number>h', e.g. '10m', '1h'."},
      {{{"action", "update"}, {"task_id", id}, {"schedule_value", "nonsense"}},
       "Failed to update trigger: API request failed: 400 Bad Request - "
       R"({"error":"schedule has no next run: daily nonsense"})"},
      // An id is one path segment: it cannot reach another route.
      {{{"action", "check"}, {"task_id", "../runs"}}, "Failed to check OrvikTask: OrvikTask not found"},
      {{{"action", "activate"}, {"task_id", "bt_none"}}, "Failed to activate OrvikTask: OrvikTask not found"},
  };
  // 4m is below the 5-minute minimum. 0h is reported in minutes as 0m. A fractional hour does not
  // match the number-plus-unit format. "nonsense" passes the tool, but the API answers 400 and the
  // error quotes its body. "../runs" goes as one path segment, so it is simply an unknown id.
  for (const auto& c : cases) {
    auto r = run(ex, c.args);
    EXPECT_FALSE(r.success) << c.args;
    EXPECT_EQ(r.error, c.error) << c.args;
  }
  Json recursive = create_args("daily", "09:00", "x");
  // A context source of "scheduler" marks a call made from inside a scheduled task, so the create
  // is refused and the reason is put in the result.
  recursive["context"] = {{"source", "scheduler"}};
  auto r = run(ex, recursive);
  EXPECT_EQ(r.error, "Recursive call forbidden: scheduled tasks cannot create new scheduled tasks");
  EXPECT_EQ((*r.result)["reason"],
            "Detected request source as 'scheduler', indicating this code is executing within a scheduled task");
  // Validation happens first: no emoji, no call.
  Json no_icon = create_args("daily", "09:00", "x");
  // Without emoji_icon the create fails validation.
  no_icon.erase("emoji_icon");
  EXPECT_FALSE(run(ex, no_icon).success);
  // A total of 2 shows that none of the refused creates above, including the validation and
  // recursion refusals, reached the API.
  EXPECT_EQ((*run(ex, {{"action", "list"}}).result)["total"], 2);  // the daily task and the heartbeat
}

TEST_F(ScheduleTask, TriggerRunsHaveNoScheduler) {
  // In a session started by a trigger, the registry has no schedule_task at all, so the call fails
  // at lookup.
  auto ex = tools({{"source", "trigger"}});
  auto r = run(ex, {{"action", "list"}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Tool 'schedule_task' not found in registry");
}

TEST(ScheduleTaskTime, DelaysAndOffsetsFollowTheNamedZone) {
  // now is 07:20:15.500 UTC, with a half second that the results must drop.
  const auto now = date::sys_days{date::year{2026} / 1 / 16} + 7h + 20min + 15s + 500ms;
  // 07:20:15 UTC plus 10 minutes is 07:30:15 UTC, written in Shanghai time as 15:30:15+08:00.
  EXPECT_EQ(scheduling::after_to_once("10m", "Asia/Shanghai", now), "2026-01-16T15:30:15+08:00");
  EXPECT_EQ(scheduling::after_to_once("1H", "UTC", now), "2026-01-16T08:20:15+00:00");
  // At this instant New York is at -05:00, so 07:25:15 UTC becomes 02:25:15-05:00.
  EXPECT_EQ(scheduling::after_to_once("5 m", "America/New_York", now), "2026-01-16T02:25:15-05:00");
  // A leading space, a seconds unit and a count too large to hold each yield no value.
  EXPECT_FALSE(scheduling::after_to_once(" 10m", "UTC", now));
  EXPECT_FALSE(scheduling::after_to_once("10s", "UTC", now));
  EXPECT_FALSE(scheduling::after_to_once("99999999999999999999m", "UTC", now));
  // Kolkata's half-hour offset shows that minutes are written; -19800 seconds prints as -05:30.
  EXPECT_EQ(scheduling::zone_offset_text("Asia/Kolkata", now), "+05:30");
  EXPECT_EQ(scheduling::utc_offset_text(-(5 * 3600 + 1800)), "-05:30");
  // The machine's zone comes back as a named zone rather than "Local".
  EXPECT_NE(scheduling::machine_zone_name(), "Local");
}
