// A restore-only request on the Claude Code engine: what its answer reports
// after a rewind, with the engine's rewind replaced by a scripted outcome.
#include <gtest/gtest.h>

#include "infra/json/json.h"
#include "server/api/agent_engines.h"
#include "server/api/agent_sse.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

namespace sse = vq_server::api::agent_sse;
using vq_infra::json::Json;

// The process's engine for one test; none again afterwards.
struct ScriptedRewind {
  // Installs, as the process-wide Claude engine, one whose rollback completes at once with the
  // given outcome. The route's rewind step then sees exactly that outcome, with no real engine
  // involved.
  explicit ScriptedRewind(sse::ClaudeRollbackOutcome outcome) {
    sse::ClaudeEngine engine;
    engine.rollback = [outcome](sse::ClaudeRollbackRequest) -> boost::asio::awaitable<sse::ClaudeRollbackOutcome> {
      co_return outcome;
    };
    sse::register_claude_engine(std::move(engine));
  }
  // Registering an empty engine on destruction leaves no scripted rollback in place for later
  // tests. Each loop pass below builds and destroys its own instance.
  ~ScriptedRewind() { sse::register_claude_engine({}); }
};

TEST(ClaudeRewind, TheAnswerTellsARewindThatRestoredFilesFromOneThatRestoredNone) {
  vq_test::TempDir base;
  std::filesystem::create_directories(base.path() / "p1");
  vq_test::ScopedEnv env;
  env.set("HOME", base.path().string());  // the history cut opens the conversation store beneath it
  auto state = std::make_shared<sse::AgentRouteState>();
  // The request's workspace is p1 under this base, which was created above, so the route finds an
  // existing project directory.
  state->projects_base = base.path();
  vq_test::TestServer server{sse::routes(state)};
  const Json request = {
      {"session_id", "cs5"},
      {"agent_type", "coding_agent"},
      {"agent_engine", "ClaudeAgent"},
      {"chat_id", "chat-claude"},
      {"restart_before_session", "cs4"},
      {"message_type", "direct_tool_execution"},
      {"data",
       {{"content", {{"text", "again"}}},
        {"context_info", {{"agent_config", {{"workspace", (base.path() / "p1").string()}}}}}}}};
  // Sends the same request twice, changing only the scripted files_restored flag. SCOPED_TRACE
  // labels any failure with the pass it came from.
  for (bool files_restored : {true, false}) {
    SCOPED_TRACE(files_restored);
    ScriptedRewind rewind({.success = true, .failure = std::nullopt, .files_restored = files_restored});
    auto answer = server.request("POST", "/api/agent/sse/request", {{"Content-Type", "application/json"}},
                                 vq_infra::json::to_string(request));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const Json body = *vq_infra::json::parse(answer.body);
    EXPECT_EQ(body["restore_completed"], true);
    EXPECT_EQ(body["message"], "Checkpoint restore completed successfully. Agent ready for new session.");
    // The result is compared as serialized text, so key order counts as well as values. Only the
    // trailing files_restored key follows the scripted outcome; the other fields report no
    // reverted operations and no file lists.
    EXPECT_EQ(vq_infra::json::to_string(body["restore_result"]),
              std::string(R"({"skipped":false,"success":true,"operations_reverted":0,"restored_files":[],)"
                          R"("deleted_files":[],"error":null,"files_restored":)") +
                  (files_restored ? "true}" : "false}"));
  }
  // No rewind ran: nothing to say about files beyond the restore's own keys.
  Json skipped = request;
  // With skip_checkpoint_restore set, the expected result has skipped true and success false, and
  // it carries no files_restored key at all.
  skipped["skip_checkpoint_restore"] = true;
  auto answer = server.request("POST", "/api/agent/sse/request", {{"Content-Type", "application/json"}},
                               vq_infra::json::to_string(skipped));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(vq_infra::json::to_string((*vq_infra::json::parse(answer.body))["restore_result"]),
            R"({"skipped":true,"success":false,"operations_reverted":0,"restored_files":[],"deleted_files":[],)"
            R"("error":null})");
}

}  // namespace
