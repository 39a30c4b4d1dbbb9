/*
 * Covers the trigger worker from the inside out, ending with whole Worker runs. It tests
 * AgentStreamReader turning a server-sent-events stream into an answer and summed usage, and
 * plan_agent_run turning execution parameters into the agent request. It also tests the run-log
 * folder name, its text and where it may be written. In the Worker tests an execution row is
 * queued with an action and params, one ScriptedGateway plays the agent endpoint (a JSON reply
 * naming a stream path, then the stream), and a second plays the task's callback URL. Each test
 * then checks the execution columns, the requests each gateway received and the run log on disk.
 */
#include "trigger/agent_run.h"
#include "trigger/run_report.h"
#include "trigger/worker.h"

#include "engine_fixture.h"
#include "trigger/ids.h"
#include "support/run_async.h"
#include "support/scripted_gateway.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using vq_infra::json::Json;
using vq_infra::json::parse;
using vq_infra::json::to_string;
using vq_test::GatewayReply;

// kUsage1 keeps its type inside data and kUsage2 at the top level, and kUsage2 gives total_tokens
// as a string. The usage sums below pin how both are counted.
const std::string kConversation =
    R"({"message_type":"conversation","data":{"content":{"display_to_user":"First"}}})";
const std::string kUsage1 =
    R"({"message_type":"status","data":{"type":"streaming_complete","usage_info":{"prompt_tokens":100,)"
    R"("completion_tokens":0,"cached_tokens":3,"cost":0.25}}})";
const std::string kUsage2 =
    R"({"message_type":"status","type":"streaming_complete","data":{"usage_info":{"prompt_tokens":50,)"
    R"("completion_tokens":7,"cost":0.5,"total_tokens":"x"}}})";

TEST(AgentStreamReader, ReadsWholeLinesSumsUsageAndKeepsTheLastAnswer) {
  vq_trigger::AgentStreamReader reader;
  // The stream mixes a comment line, a blank line, a CRLF ending, an event line and a data line
  // that is not JSON. Only the data lines carrying JSON contribute.
  const std::string text = ": keep-alive\n\ndata: " + kConversation + "\r\n" + "data: " + kUsage1 + "\n" +
                           "event: x\ndata: not json\n" + "data: " + kUsage2 + "\n" +
                           R"(data: {"message_type":"conversation","data":{"content":{"display_to_user":"Dön€"}}})" +
                           "\n" + "data: [DONE]\n" + "data: " + kConversation + "\n";
  // One byte at a time: lines and characters split everywhere.
  bool more = true;
  // Feeding stops at the first false return, which the [DONE] line produces, so the conversation
  // after it is never seen.
  for (char c : text)
    if (more) more = reader.feed(std::string_view(&c, 1));
  EXPECT_FALSE(more);
  // The last conversation before [DONE] wins, with its multibyte characters reassembled from
  // single bytes.
  EXPECT_EQ(reader.answer(), "Dön€");
  // Prompt tokens are 100+50=150, completion 0+7=7, cost 0.25+0.5=0.75 and cached 3 from the first
  // only. The string total_tokens adds nothing, leaving 0.
  EXPECT_EQ(to_string(reader.usage()),
            R"({"prompt_tokens":150,"completion_tokens":7,"total_tokens":0,"cached_tokens":3,)"
            R"("cache_creation_tokens":0,"max_input_tokens":0.0,"cost":0.75})");
}

TEST(AgentRunPlan, DerivesTheRequestFromTheParameters) {
  // With no parameters every field falls back to a default, and the ids are derived from the
  // execution id, as in run_exec_1 and trigger_task_exec_1.
  const auto empty = vq_trigger::plan_agent_run("exec_1", Json::object());
  EXPECT_EQ(empty.base_url, "http://localhost:8000");
  EXPECT_EQ(empty.timeout_secs, 300u);
  const Json& r = empty.request;
  EXPECT_EQ(r["org_id"], "org_demo");
  EXPECT_EQ(r["human_user_id"], "user_demo");
  EXPECT_EQ(r["session_id"], "run_exec_1");
  EXPECT_EQ(r["agent_id"], "trigger_task_exec_1");
  EXPECT_EQ(r["agent_type"], "coding_agent");
  EXPECT_EQ(r["chat_id"], "trigger_task_exec_1");
  EXPECT_EQ(to_string(r["data"]["context_info"]),
            R"({"source":"trigger","original_chat_id":null,"original_app_id":null,)"
            R"("agent_config":{"workspace":"/tmp/coding_workspace"}})");
  // 36 characters is the dashed text form of a UUID.
  EXPECT_EQ(r["data"]["request_id"].get<std::string>().size(), 36u);

  const auto nested = vq_trigger::plan_agent_run(
      "e", *parse(R"({"timeout":"60","agent_config":{"org_id":"o2","agent_config":{"org_id":"o1"}},)"
                  R"("message":"Check","event_payload":{"file_events":[{"event_type":"created","src_path":"a.txt"},)"
                  R"({"event_type":"moved","src_path":"b.txt","dest_path":"c.txt"}]}})"));
  // The inner agent_config's org_id (o1) wins over the outer one (o2).
  EXPECT_EQ(nested.request["org_id"], "o1");
  // A timeout given as the string "60" is not taken, so the 300 s default stays.
  EXPECT_EQ(nested.timeout_secs, 300u);
  // File events are appended after the message, one line each, and a move is shown as source →
  // destination.
  EXPECT_EQ(nested.instruction,
            "Check\n\n[Trigger Context] The following file changes triggered this task:\n- [created] a.txt\n"
            "- [moved] b.txt \u2192 c.txt");
  const auto heartbeat = vq_trigger::plan_agent_run("e", *parse(R"({"task_type":"heartbeat","message":"no"})"));
  // A heartbeat task_type replaces the given message with a fixed heartbeat instruction.
  EXPECT_TRUE(heartbeat.instruction.starts_with("This is a periodic heartbeat execution"));
}

TEST(RunLog, FolderNamesAndText) {
  struct Case {
    const char* name;
    const char* folder;
  } cases[] = {{"", "unnamed"},          {".", "unnamed"},   {"..", "unnamed"}, {"   ", ""},
               {"a/b: c", "a_b__c"},     {"Daily report", "Daily_report"}, {"x\u3000\u3000y", "x_y"}};
  // Empty names and names of only dots become "unnamed", and a name of only spaces becomes empty.
  // In "a/b: c" each of /, : and space maps to an underscore, giving a_b__c, while the run of two
  // ideographic spaces yields one underscore.
  for (const auto& c : cases) EXPECT_EQ(vq_trigger::run_log_folder_name(c.name), c.folder) << c.name;
  // Names are cut to 64 characters.
  EXPECT_EQ(vq_trigger::run_log_folder_name(std::string(100, 'a')), std::string(64, 'a'));
  // An empty name titles the log Unnamed Task, and an absent result prints (no output).
  EXPECT_EQ(vq_trigger::run_log_text("", "2026-04-17 09:30:00", std::nullopt, "do it"),
            "# Unnamed Task\n\n**Time**: 2026-04-17 09:30:00  \n**Status**: Completed\n\n## Result\n\n(no output)\n\n"
            "## Instruction\n\ndo it\n");
}

// A project's .velquin planted as a link out: the run report is not written
// through it; a plain .velquin receives it.
TEST(RunLog, WrittenOnlyBeneathTheWorkspace) {
  vq_test::TempDir dir;
  const auto ws = dir.path() / "ws";
  std::filesystem::create_directories(dir.path() / "outside");
  std::filesystem::create_directories(ws);
  // ws/.velquin is a symlink to a sibling directory, so a write that followed it would land in
  // outside.
  std::filesystem::create_symlink(dir.path() / "outside", ws / ".velquin");
  vq_test::run_async(vq_trigger::write_run_log(ws.string(), "task", "do it", std::string("done")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "outside"));

  // With the link removed, the writer creates the directories itself and leaves exactly one file
  // for the run.
  std::filesystem::remove(ws / ".velquin");
  vq_test::run_async(vq_trigger::write_run_log(ws.string(), "task", "do it", std::string("done")));
  const auto runs = ws / ".velquin" / ".runs" / "task";
  ASSERT_TRUE(std::filesystem::is_directory(runs));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runs), std::filesystem::directory_iterator()), 1);
}

struct WorkerFixture : ::testing::Test {
  vq_test::EngineDb db;
  vq_test::ScriptedGateway agent;     // answers like the agent endpoint
  vq_test::ScriptedGateway receiver;  // the task's callback URL

  // The execution's data column holds {action, params} as JSON text, and the task and event ids
  // are derived from the execution id.
  void queue(const std::string& id, const Json& params, const std::string& action = "agent_sse") {
    Json data = Json::object();
    data["action"] = action;
    data["params"] = params;
    db.with([&](auto& s) { s.insert_execution(id, "task_" + id, "evt_" + id, to_string(data)); });
  }
  // Each run takes two replies in order: the POST answer naming the stream path, then the stream
  // body sent as the given raw pieces.
  void script_agent(std::vector<std::string> stream_pieces) {
    agent.enqueue(GatewayReply::json(200, R"({"connection_id":"agent_sse_s","agent_id":"a",)"
                                          R"("sse_endpoint":"/sse/stream/agent_sse_s"})"));
    auto sse = GatewayReply::raw_sse(std::move(stream_pieces));
    agent.enqueue(sse);
  }
  Json params(const std::string& workspace) {
    Json p = Json::object();
    p["base_url"] = agent.base_url();
    p["message"] = "Summarise";
    p["task_name"] = "Daily report";
    p["callback_url"] = receiver.base_url() + "/done";
    // The agent settings sit one level down, under agent_config.agent_config, which is where the
    // worker takes agent_id, original_chat_id and workspace from.
    p["agent_config"] = *parse(R"({"agent_config":{"agent_id":"ag","original_chat_id":"chat9"}})");
    p["agent_config"]["agent_config"]["workspace"] = workspace;
    return p;
  }
  std::string column(const std::string& id, const std::string& col) {
    return db.scalar("SELECT " + col + " FROM executions WHERE id = '" + id + "'");
  }
  void run_worker_until_idle(vq_trigger::Worker& worker) {
    // Claims and runs everything queued; waits for the spawned runs to end.
    vq_test::run_async(worker.poll_once());
  }
};

TEST_F(WorkerFixture, ARunRecordsAnswerUsageCallbackAndRunLog) {
  const std::string workspace = (db.dir.path() / "ws").string();
  // One data line is split as "da" + "ta: " across pieces, so the worker must buffer partial lines
  // between reads.
  script_agent({"data: " + kConversation + "\n", "data: " + kUsage1 + "\n\nda", "ta: " + kUsage2 + "\n",
                R"(data: {"message_type":"end_conversation","data":{}})" "\n", "data: ignored\n"});
  // The callback receiver answers 404, yet the execution still ends completed.
  receiver.enqueue(GatewayReply::json(404, "{}"));
  queue("exec_a", params(workspace));
  // The third argument is the worker id written to each row the worker claims.
  auto worker = std::make_shared<vq_trigger::Worker>(db.manager->storage, vq_trigger::WorkerSettings{}, "worker_t");
  run_worker_until_idle(*worker);

  EXPECT_EQ(column("exec_a", "status"), "completed");
  EXPECT_EQ(column("exec_a", "worker_id"), "worker_t");
  // Only one conversation message arrives, so its text is the result.
  EXPECT_EQ(column("exec_a", "result"), R"({"result":"First"})");
  // The usage columns are concatenated in SQL to check all five at once, giving the same 150, 7,
  // 0, 3 and 0.75 as the reader test.
  EXPECT_EQ(column("exec_a", "prompt_tokens || ',' || completion_tokens || ',' || total_tokens || ',' || "
                             "cached_tokens || ',' || cost"),
            "150,7,0,3,0.75");

  const auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/agent/sse/request");
  const Json body = *parse(requests[0].body);
  // The request's agent_id is the configured ag plus _task_ plus the execution id.
  EXPECT_EQ(body["agent_id"], "ag_task_exec_a");
  EXPECT_EQ(body["data"]["content"]["text"], "Summarise");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/sse/stream/agent_sse_s");
  EXPECT_EQ(requests[1].header("accept"), "text/event-stream");

  const auto callbacks = receiver.requests();
  ASSERT_EQ(callbacks.size(), 1u);
  // chat_id comes from original_chat_id, and agent_id is the configured one, not the derived
  // ag_task_ id.
  EXPECT_EQ(callbacks[0].body,
            R"({"task_id":"exec_a","success":true,"result":{"last_execution_result":"First"},"chat_id":"chat9",)"
            R"("agent_id":"ag","error":null})");

  // The task name "Daily report" becomes the folder Daily_report.
  const auto runs = std::filesystem::path(workspace) / ".velquin" / ".runs" / "Daily_report";
  ASSERT_TRUE(std::filesystem::is_directory(runs));
  const auto file = std::filesystem::directory_iterator(runs)->path();
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str().starts_with("# Daily report\n\n**Time**: ")) << text.str();
  EXPECT_NE(text.str().find("## Result\n\nFirst\n\n## Instruction\n\nSummarise\n"), std::string::npos);
}

TEST_F(WorkerFixture, FailuresAndTimeoutsFailTheExecution) {
  const std::string workspace = (db.dir.path() / "ws").string();
  // Deadline 0: the first piece ends the run as timed out.
  script_agent({"data: " + kConversation + "\n"});
  receiver.enqueue(GatewayReply::json(200, "{}"));
  Json p = params(workspace);
  p["timeout"] = 0;
  queue("exec_t", p);
  auto worker = std::make_shared<vq_trigger::Worker>(db.manager->storage, vq_trigger::WorkerSettings{});
  run_worker_until_idle(*worker);
  EXPECT_EQ(column("exec_t", "status"), "failed");
  EXPECT_EQ(column("exec_t", "error_msg"), "Timed out after 0s");
  ASSERT_EQ(receiver.requests().size(), 1u);
  EXPECT_NE(receiver.requests()[0].body.find(R"("success":false)"), std::string::npos);
  EXPECT_NE(receiver.requests()[0].body.find(R"("error":"Timed out after 0s")"), std::string::npos);
  // A failed run writes no run log, so not even .velquin is created.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(workspace) / ".velquin"));

  // Replies are queued for both runs up front. exec_500 runs first and takes the 500, and
  // exec_noep gets the reply without sse_endpoint.
  agent.enqueue(GatewayReply::json(500, "boom"));
  queue("exec_500", params(workspace));
  agent.enqueue(GatewayReply::json(200, R"({"nothing":1})"));
  run_worker_until_idle(*worker);
  queue("exec_noep", params(workspace));
  run_worker_until_idle(*worker);
  queue("exec_email", Json::object(), "email");
  run_worker_until_idle(*worker);
  // The error joins the status code, the reason phrase and the body.
  EXPECT_EQ(column("exec_500", "error_msg"), "SSE request failed: 500 Internal Server Error \u2014 boom");
  EXPECT_EQ(column("exec_noep", "error_msg"), R"(No sse_endpoint in response: {"nothing":1})");
  // email is not a known action, so the run fails naming it.
  EXPECT_EQ(column("exec_email", "error_msg"), "Unknown action: email");
  EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST_F(WorkerFixture, OnlyOneOfTwoWorkersRunsARowAndOverdueRowsAreFreed) {
  queue("exec_x", Json::object(), "noop");
  // Claiming marks the row running under worker_1, so a second claim finds nothing to take.
  EXPECT_TRUE(db.with([](auto& s) { return s.claim_execution("exec_x", "worker_1"); }));
  EXPECT_FALSE(db.with([](auto& s) { return s.claim_execution("exec_x", "worker_2"); }));
  // Still running well past timeout + 60 s: failed, which frees its task.
  Json p = Json::object();
  p["timeout"] = 10;
  queue("exec_old", p);
  db.with([](auto& s) {
    SQLite::Statement st(s.db(), "UPDATE executions SET status = 'running', updated_at = ? WHERE id = 'exec_old'");
    // 71 s ago is more than timeout 10 + 60 = 70 s, so this row counts as overdue.
    st.bind(1, vq_trigger::timestamp_at(std::chrono::system_clock::now() - std::chrono::seconds(71)));
    st.exec();
  });
  // The call returns how many rows it failed. exec_x, also running but updated just now with the
  // default timeout, is not counted.
  EXPECT_EQ(db.with([](auto& s) { return s.fail_overdue_executions(std::chrono::system_clock::now()); }), 1);
  EXPECT_EQ(column("exec_old", "status"), "failed");
  EXPECT_EQ(column("exec_x", "status"), "running");
}

}  // namespace
