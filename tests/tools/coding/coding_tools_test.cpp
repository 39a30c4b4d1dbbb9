/*
 * Tests the coding agent's tool registration and the small helpers that feed it. The first test
 * drives register_coding_tools end to end: it builds a registry for a fresh request, runs tools
 * through a ToolExecutor, then opens the checkpoint store itself to see what the write recorded.
 * The second compares tool pointers across registries and uses weak_ptr expiry to show that
 * nothing outlives them. The remaining tests call pure helpers with tables of inputs and exact
 * expected strings. Config and environment changes go through scoped helpers, so each test gets
 * back the state it started from.
 */
#include "agents/coding/tools.h"

#include "core/config/domains/services.h"
#include "infra/checkpoint/manager.h"
#include "core/tools/executor.h"
#include "support/config_document.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "tools/scheduling/schedule_task.h"
#include "tools/workspace_fixture.h"

using namespace vq_agent_coding::tools;
using vq_core::tools::Json;

class CodingTools : public WorkspaceTest {};

TEST_F(CodingTools, RegistersTheExistingToolsInOrder) {
  // The agent_delegator URL and key are empty, and the expected name list below holds none of the
  // collaboration tools.
  vq_test::ScopedConfigDocument config("agent_delegator:\n  api_base_url: \"\"\n  api_key: \"\"\n");
  vq_test::ScopedEnv env;
  // SKILLS_PATH points outside the workspace. ENV is prd.cn, a value for which
  // image_generators_enabled returns false in ConditionsOfLaterTools.
  env.set("SKILLS_PATH", (outside_ / "skills").string()).set("ENV", "prd.cn");
  env.unset("TAVILY_API_KEY").unset("BAIDU_QIANFAN_API_KEY");
  // The skill sits in a folder named after the user, the layout user_skills_path builds (base plus
  // user id), so read_file can find it later.
  std::filesystem::create_directories(outside_ / "skills" / "u1");
  write(outside_ / "skills" / "u1" / "s.md", "skill text");

  auto request = std::make_shared<CodingToolRequest>();
  request->human_user_id = "u1";
  // Registration has to create this folder and its checkpoint database; both are checked right
  // after.
  request->workspace = ws_ / "new" / "project";  // does not exist yet
  request->session_id = "session-1";
  // source "trigger" in extra_data makes is_trigger_task true for this request.
  request->extra_data = {{"source", "trigger"}};
  auto registry = vq_test::run_async(register_coding_tools(request));
  ASSERT_TRUE(registry);
  // The vectors are compared whole, so both the set of names and their order must match.
  EXPECT_EQ(registry->list_names(),
            (std::vector<std::string>{"read_file", "write_file", "list_dir", "get_all_domains_ports",
                                      "start_web_service", "deploy_to_vercel", "vercel_command", "grep_search",
                                      "file_search", "run_terminal_cmd", "analyze_image", "analyze_video",
                                      "skill_manager", "deliver_result"}));
  const auto project = ws_ / "new" / "project";
  EXPECT_TRUE(std::filesystem::is_directory(project));
  EXPECT_TRUE(std::filesystem::exists(project / ".coding-agent/checkpoints/metadata.db"));

  // The tools work on the new workspace, the skills folder is readable, and
  // the first write of the first conversation is recorded.
  vq_core::tools::ToolExecutor ex(*registry);
  // Every call in this test uses the same call id "c".
  auto run = [&](const std::string& tool, Json params) {
    return vq_test::run_async(ex.execute("c", tool, std::move(params)));
  };
  // The relative path resolves against the new workspace, and this is the write the checkpoint
  // check expects to find.
  EXPECT_TRUE(run("write_file", {{"operation", "write"}, {"path", "a.txt"}, {"content", "hi"}}).success);
  // An absolute path outside the workspace, in the user's skills folder, is still readable.
  auto skill = run("read_file", {{"target_file", (outside_ / "skills/u1/s.md").string()}, {"should_read_entire_file", true}});
  EXPECT_EQ((*skill.result)["content"], "skill text");
  // A second manager opened on the same project and folder reads back what the tool's manager
  // stored. Exactly one operation is expected for session-1.
  auto cp = vq_test::run_async(vq_infra::checkpoint::CheckpointManager::create("u1", project, ".coding-agent/checkpoints"));
  auto ops = vq_test::run_async((*cp)->storage()->get_operations_by_session("session-1"));
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].file_path, "a.txt");
  auto cmd = registry->get("run_terminal_cmd");
  EXPECT_NE(cmd->description().find("bash -c <command>"), std::string::npos);
}

// Held sessions on one workspace share the tools made only from it, the user
// and the environment; what a request owns (write_file's session) stays its
// own, and nothing is kept once no registry holds the tools.
TEST_F(CodingTools, RequestsOnOneWorkspaceShareTheToolsMadeFromIt) {
  vq_test::ScopedConfigDocument config("agent_delegator:\n  api_base_url: \"\"\n  api_key: \"\"\n");
  // Each call builds a new request object. Two calls with the same user differ in nothing but that
  // object identity, and the session id is named after the user.
  auto request = [&](const std::string& user) {
    auto r = std::make_shared<CodingToolRequest>();
    r->human_user_id = user;
    r->workspace = ws_;
    r->session_id = "session-" + user;
    return vq_test::run_async(register_coding_tools(r));
  };
  // A weak_ptr, so that holding it here does not keep the tool alive for the expiry check at the
  // end.
  std::weak_ptr<const vq_core::tools::Tool> shared_read;
  {
    auto first = request("u1");
    auto second = request("u1");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->list_names(), second->list_names());
    // Pointer equality: these tools are literally the same object in both registries.
    for (const char* name : {"read_file", "list_dir", "deploy_to_vercel", "grep_search", "run_terminal_cmd"})
      EXPECT_EQ(first->get(name), second->get(name)) << name;
    // write_file and skill_manager are built per request, so even identical requests get different
    // instances.
    EXPECT_NE(first->get("write_file"), second->get("write_file"));
    EXPECT_NE(first->get("skill_manager"), second->get("skill_manager"));

    auto other_user = request("u2");
    EXPECT_NE(first->get("run_terminal_cmd"), other_user->get("run_terminal_cmd"));
    {
      // Changing one environment variable is enough to get a different deploy tool, because that
      // tool is made from the environment.
      vq_test::ScopedEnv env;
      env.set("VERCEL_TEAM", "another-team");
      auto changed = request("u1");
      EXPECT_NE(first->get("deploy_to_vercel"), changed->get("deploy_to_vercel"));
    }
    shared_read = first->get("read_file");
  }
  // Once every registry is gone, the shared read_file is released as well, so no cache holds on to
  // it.
  EXPECT_TRUE(shared_read.expired());
}

TEST(CodingToolHelpers, SkillsPath) {
  struct Case {
    std::optional<std::string> skills, home;
    std::string user;
    std::optional<std::string> expected;
  };
  // Every "~" is replaced by home, not only a leading one: "~/a~b" with home "/h" becomes "/h" +
  // "/a" + "/h" + "b", then the user, giving "/h/a/hb/u1". With no home the tilde stays. No skills
  // base, or a user id that is empty, ".." or contains a slash, gives nullopt.
  const Case cases[] = {
      {std::nullopt, "/home/ana", "u1", std::nullopt},
      {"~/skills", "/home/ana", "u1", "/home/ana/skills/u1"},
      {"~/a~b", "/h", "u1", "/h/a/hb/u1"},
      {"/srv/skills", std::nullopt, "u1", "/srv/skills/u1"},
      {"~/skills", std::nullopt, "u1", "~/skills/u1"},
      {"/srv/skills", "/h", "../etc", std::nullopt},
      {"/srv/skills", "/h", "a/b", std::nullopt},
      {"/srv/skills", "/h", "..", std::nullopt},
      {"/srv/skills", "/h", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(user_skills_path(c.skills, c.home, c.user), c.expected) << c.user;
}

TEST(CodingToolHelpers, ConditionsOfLaterTools) {
  CodingToolRequest r;
  r.extra_data = {{"source", "trigger"}};
  // The source is compared case-sensitively. It is looked for in extra_data, then in context_info,
  // and an app_id of "trigger" also counts.
  EXPECT_TRUE(is_trigger_task(r));
  r.extra_data = {{"source", "Trigger"}};
  EXPECT_FALSE(is_trigger_task(r));
  r.extra_data = Json::object();
  r.context_info = {{"source", "trigger"}};
  EXPECT_TRUE(is_trigger_task(r));
  r.context_info = Json::object();
  r.app_id = "trigger";
  EXPECT_TRUE(is_trigger_task(r));

  // Unset counts as enabled. The value is trimmed and case-insensitive, so " PRD " passes, while
  // prd.cn is refused in either case.
  EXPECT_TRUE(image_generators_enabled(std::nullopt));
  EXPECT_TRUE(image_generators_enabled(" PRD "));
  EXPECT_FALSE(image_generators_enabled("prd.cn"));
  EXPECT_FALSE(image_generators_enabled("PRD.CN"));

  // This is the last path component, even with a trailing slash. A backslash path gives "unknown".
  EXPECT_EQ(scheduler_project_name("/data/ws/p1/"), "p1");
  EXPECT_EQ(scheduler_project_name("C:\\ws\\p1"), "unknown");
  const std::optional<std::string> none;
  EXPECT_EQ(scheduler_endpoint("http://t//", "http://cfg", "http://own"), "http://t/api/v1");
  EXPECT_EQ(scheduler_endpoint(none, "http://cfg/", "http://own"), "http://cfg/api/v1");
  EXPECT_EQ(scheduler_endpoint(none, none, "http://127.0.0.1:8000"), "http://127.0.0.1:8000/api/v1");
  EXPECT_EQ(scheduler_endpoint(none, none, none), "http://localhost:8091/api/v1");

  // Only a string timezone setting counts. A number falls back to the given default, and a missing
  // or empty default falls back to the machine's zone.
  r.agent_settings = {{"timezone", "Asia/Shanghai"}};
  EXPECT_EQ(scheduler_time_zone(r, "UTC"), "Asia/Shanghai");
  r.agent_settings = {{"timezone", 8}};
  EXPECT_EQ(scheduler_time_zone(r, "UTC"), "UTC");
  EXPECT_EQ(scheduler_time_zone(r, std::nullopt), vq_tools::scheduling::machine_zone_name());
  EXPECT_EQ(scheduler_time_zone(r, ""), vq_tools::scheduling::machine_zone_name());

  r.workspace = "/data/ws/p1";
  r.agent_id = "agent_x";
  // An empty current_project_id is replaced by the workspace's last component, p1. A numeric
  // from_user_id is ignored rather than converted.
  r.extra_data = {{"current_project_id", ""}, {"trigger_user_id", "u3"}, {"from_user_id", 5}};
  auto ids = communication_ids(r);
  EXPECT_EQ(ids.current_project_id, "p1");
  EXPECT_EQ(ids.current_agent_id, "agent_x");
  EXPECT_FALSE(ids.from_user_id);
}

TEST(CodingToolDescriptions, SchedulerAndCallers) {
  using vq_tools::scheduling::utc_offset_text;
  // The offset is given in seconds: -(5*3600+1800) = -19800 s is 5 h 30 min behind, so "-05:30".
  EXPECT_EQ(utc_offset_text(0), "+00:00");
  EXPECT_EQ(utc_offset_text(8 * 3600), "+08:00");
  EXPECT_EQ(utc_offset_text(-(5 * 3600 + 1800)), "-05:30");
  const auto text = schedule_task_description("Asia/Shanghai", "+00:00");
  EXPECT_TRUE(text.starts_with("Manage scheduled tasks: create, activate, deactivate, check, delete, or list tasks.\n\n"));
  EXPECT_NE(text.find("\n## Timezone Context\nSystem timezone: Asia/Shanghai (UTC+00:00). All local times"),
            std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));

  CommunicationIds ids;
  // from_agent_id wins over the user ids. Without it, from_user_id comes next, then
  // trigger_user_id. An explicitly empty id is still printed, as empty backticks.
  ids.from_agent_id = "a1";
  ids.from_project_id = "p2";
  EXPECT_EQ(caller_line(ids), "agent `a1` from project `p2` (delegated task)");
  ids.from_agent_id.reset();
  ids.from_user_id = "u9";
  EXPECT_EQ(caller_line(ids), "user `u9` (direct request)");
  ids.from_user_id.reset();
  ids.trigger_user_id = "u3";
  EXPECT_EQ(caller_line(ids), "user `u3` (direct request)");
  ids.trigger_user_id = "";
  EXPECT_EQ(caller_line(ids), "user `` (direct request)");
  const auto e = agent_delegator_description(ids);
  // Ids that were never set show as empty quotes in the invocation context that closes the
  // description.
  EXPECT_TRUE(e.ends_with("## Invocation context\n- Original trigger: user `` from project ``\n- Immediate caller: user `` "
                          "(direct request)"));
  ids.current_project_id = "p1";
  EXPECT_NE(get_contacts_description(ids).find("Your own project_id is `p1`.\n"), std::string::npos);
  EXPECT_TRUE(send_message_to_user_description(ids).starts_with("Send a direct message to a specific user."));
  EXPECT_NE(send_message_to_project_description(ids).find("Your current project_id is `p1`. You can send"),
            std::string::npos);
}
