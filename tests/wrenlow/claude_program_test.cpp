// The client against the real Claude Code program, offline against a
// scripted Messages API.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "wrenlow/test_support.h"

namespace wrenlow_test {
namespace {

// Each test gets a fresh ClaudeEnv, so the scripted API's request log starts empty. The program
// requirement is checked before the env is built.
class ClaudeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    VQ_REQUIRE_CLAUDE_PROGRAM();
    env_ = std::make_unique<ClaudeEnv>();
  }
  std::unique_ptr<ClaudeEnv> env_;
};

TEST_F(ClaudeProgram, OneTurnDeliversInitAssistantAndResultAndCountsTokens) {
  auto options = env_->options();
  // run_async drives the coroutine on an executor and hands back its result. The client lives and
  // dies inside it, so everything the assertions need is copied out in the tuple.
  auto [messages, totals, connected_after] = run_async([&](asio::any_io_executor ex) -> asio::awaitable<
                                                         std::tuple<std::vector<Message>, TokenTracker, bool>> {
    ClaudeClient client(options, ex);
    auto connected = co_await client.connect("hello");
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().display());
    auto messages = co_await collect_turn(client);
    // This is read before disconnect, which ends the connection.
    bool was_connected = client.is_connected();
    EXPECT_TRUE(co_await client.disconnect());
    // Token totals are copied out before the client goes away.
    co_return std::tuple{messages, client.token_usage().totals(), was_connected};
  });
  EXPECT_TRUE(connected_after);
  auto systems = of_kind<SystemMessage>(messages);
  ASSERT_FALSE(systems.empty());
  // The first system message is the program's init announcement.
  EXPECT_EQ(systems.front().subtype, "init");
  EXPECT_EQ(assistant_text(messages), "Hello from script");
  auto results = of_kind<ResultMessage>(messages);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].subtype, "success");
  EXPECT_FALSE(results[0].is_error);
  // The turn ends with its result message, and any earlier result must share its session id.
  EXPECT_EQ(std::get<ResultMessage>(messages.back()).session_id, results[0].session_id);
  // The tracker counted one session, and 5 is the output token count of this scripted exchange.
  EXPECT_EQ(totals.session_count, 1u);
  EXPECT_EQ(totals.total_output_tokens, 5u);
  // The prompt reached the model as the last user message.
  auto requests = env_->api().requests();
  ASSERT_FALSE(requests.empty());
  // last_user returns a pair whose first element is the text of the last user message.
  EXPECT_NE(ScriptedApi::last_user(requests[0]).first.find("hello"), std::string::npos);
}

TEST_F(ClaudeProgram, PermissionCallbackAllowsAndDeniesToolCalls) {
  struct Case {
    bool allow;
    bool file_expected;
  };
  // Runs once allowing and once denying, each with its own ClaudeEnv so no file or request carries
  // over.
  for (Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.allow ? "allow" : "deny");
    ClaudeEnv env;
    auto options = env.options();
    // With this name set, the program asks the client's can_use_tool callback before running a
    // tool.
    options.permission_prompt_tool_name = "stdio";
    std::vector<std::string> asked;
    options.can_use_tool = std::make_shared<LambdaPermission>(
        [&](const std::string& tool, const Json& input, const ToolPermissionContext&) -> PermissionResult {
          // Records the tool name and its command field; input without a command reads as empty.
          asked.push_back(tool + " " + input.value("command", ""));
          if (c.allow) return PermissionResultAllow{};
          // The deny reason must reach the transcript, which the assertion on assistant text below
          // checks.
          return PermissionResultDeny{"not this time", false};
        });
    auto target = env.work() / "made.txt";
    auto messages = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Message>> {
      ClaudeClient client(options, ex);
      // The bracketed prompt makes the scripted model call Bash with this command, so the file
      // exists only if the command actually ran.
      auto connected = co_await client.connect("[[bash:echo made > " + target.string() + "]]");
      EXPECT_TRUE(connected) << (connected ? "" : connected.error().display());
      auto m = co_await collect_turn(client);
      co_await client.disconnect();
      co_return m;
    });
    // Exactly one permission question is asked, for the Bash call.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "Bash echo made > " + target.string());
    EXPECT_EQ(std::filesystem::exists(target), c.file_expected);
    auto text = assistant_text(messages);
    if (!c.allow) {
      EXPECT_NE(text.find("not this time"), std::string::npos) << text;
    }
    // A denied tool still ends the turn with a result message.
    ASSERT_FALSE(of_kind<ResultMessage>(messages).empty());
  }
}

TEST_F(ClaudeProgram, PreToolUseHookRunsAndItsDenialBlocksTheTool) {
  auto options = env_->options();
  // Bypassing permissions removes the permission prompt, so only the hook can stop the tool.
  options.permission_mode = PermissionMode::BypassPermissions;
  std::vector<std::string> seen;
  auto hook = std::make_shared<LambdaHook>(
      [&](const HookInput& input, const std::optional<std::string>& tool_use_id)
          -> std::expected<HookJSONOutput, SdkError> {
        // Records the event name, the tool name and the tool use id, with "-" when no id is given.
        seen.push_back(std::string(to_string(input.event)) + " " + input.field("tool_name")->get<std::string>() + " " +
                       tool_use_id.value_or("-"));
        SyncHookJSONOutput out;
        HookSpecificOutput specific;
        specific.hook_event_name = "PreToolUse";
        // A deny decision in the PreToolUse output blocks the call, and its reason reaches the
        // model's reply.
        specific.permission_decision = "deny";
        specific.permission_decision_reason = "blocked by hook";
        out.hook_specific_output = specific;
        return out;
      });
  // The matcher Json("Bash") limits the hook to Bash calls, and the single hook gets a single
  // callback id.
  options.hooks = HookMap{{"PreToolUse", {HookMatcher{Json("Bash"), {hook}}}}};
  auto target = env_->work() / "hooked.txt";
  auto messages = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Message>> {
    ClaudeClient client(options, ex);
    auto connected = co_await client.connect("[[bash:echo x > " + target.string() + "]]");
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().display());
    // The callback ids announced at initialize are the keys of the table.
    EXPECT_EQ(client.query()->hook_callback_count(), 1u);
    auto m = co_await collect_turn(client);
    co_await client.disconnect();
    co_return m;
  });
  ASSERT_EQ(seen.size(), 1u);
  // toolu_scripted_1 is the id the scripted model gave its tool call.
  EXPECT_EQ(seen[0], "PreToolUse Bash toolu_scripted_1");
  // The file never appears because the command never ran.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_NE(assistant_text(messages).find("blocked by hook"), std::string::npos) << assistant_text(messages);
}

TEST_F(ClaudeProgram, InProcessToolServerIsCalledByTheModel) {
  auto options = env_->options();
  options.permission_mode = PermissionMode::BypassPermissions;
  Json received;
  // An in-process MCP server named calc, with one add tool taking numbers a and b.
  auto server = std::make_shared<SdkMcpServer>("calc", "1.0.0");
  ToolInputSchema schema;
  schema.properties = {{"a", Json{{"type", "number"}}}, {"b", Json{{"type", "number"}}}};
  schema.required = std::vector<std::string>{"a", "b"};
  server->add_tool(SdkMcpTool{"add", "Adds two numbers", schema,
                              std::make_shared<LambdaTool>([&](const Json& args) -> std::expected<SdkMcpToolResult, SdkError> {
                                received = args;
                                // Missing arguments count as 0; with 2 and 3 the result text is
                                // sum=5.
                                int sum = args.value("a", 0) + args.value("b", 0);
                                return SdkMcpToolResult{{sdk_mcp::TextContent{"sum=" + std::to_string(sum)}}, false};
                              })});
  // Registered under the key calc, the tool reaches the model as mcp__calc__add.
  options.mcp_servers["calc"] = McpSdkServer{"calc", server};
  auto messages = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Message>> {
    ClaudeClient client(options, ex);
    // The prompt asks the scripted model to call that tool with a=2 and b=3.
    auto connected = co_await client.connect(R"([[tool:mcp__calc__add|{"a":2,"b":3}]])");
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().display());
    auto m = co_await collect_turn(client);
    co_await client.disconnect();
    co_return m;
  });
  EXPECT_EQ(received, Json::parse(R"({"a":2,"b":3})"));
  // The scripted model's reply repeats the tool's text after DONE:.
  EXPECT_NE(assistant_text(messages).find("DONE: sum=5"), std::string::npos) << assistant_text(messages);
  // The model was offered the tool under its MCP name.
  bool offered = false;
  // Only the first request's tools list is checked, and a missing list reads as empty.
  for (const auto& t : env_->api().requests().front().value("tools", nlohmann::json::array()))
    offered = offered || t.value("name", "") == "mcp__calc__add";
  EXPECT_TRUE(offered);
}

TEST_F(ClaudeProgram, InterruptEndsASlowTurn) {
  auto options = env_->options();
  options.enable_file_checkpointing = true;  // turns the control protocol on
  auto [interrupted, messages] = run_async([&](asio::any_io_executor ex)
                                               -> asio::awaitable<std::pair<std::expected<void, SdkError>, std::vector<Message>>> {
    ClaudeClient client(options, ex);
    // [[slow]] makes the scripted turn last long enough for the interrupt to land mid-turn.
    auto connected = co_await client.connect("[[slow]]");
    EXPECT_TRUE(connected);
    auto stream = co_await client.receive_response();
    std::vector<Message> messages;
    // The turn is under way once the program announced itself.
    while (auto item = co_await stream.next()) {
      messages.push_back(**item);
      // Reading stops at the first system message, leaving the stream open for the rest of the
      // turn.
      if (std::holds_alternative<SystemMessage>(**item)) break;
    }
    co_await sleep_for(std::chrono::milliseconds(1500));
    // The interrupt goes out while the stream is still open, and draining it afterwards must yield
    // exactly one result.
    auto done = co_await client.interrupt();
    while (auto item = co_await stream.next()) messages.push_back(**item);
    co_await client.disconnect();
    co_return std::pair{done, messages};
  });
  EXPECT_TRUE(interrupted) << interrupted.error().display();
  auto results = of_kind<ResultMessage>(messages);
  ASSERT_EQ(results.size(), 1u);
  // An interrupted turn reports error_during_execution rather than success.
  EXPECT_EQ(results[0].subtype, "error_during_execution");
}

TEST_F(ClaudeProgram, ResumeAndForkContinueAStoredSession) {
  auto options = env_->options();
  auto first = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Message>> {
    ClaudeClient client(options, ex);
    co_await client.connect("remember the word kestrel");
    auto m = co_await collect_turn(client);
    co_await client.disconnect();
    co_return m;
  });
  // The second connection resumes the session id from the first turn's result.
  auto session = of_kind<ResultMessage>(first).at(0).session_id;
  for (bool fork : {false, true}) {
    SCOPED_TRACE(fork ? "fork" : "resume");
    // Options are copied so each iteration sets resume and fork on its own copy.
    auto resumed = options;
    resumed.resume = session;
    resumed.fork_session = fork;
    // Requests before this point belong to the first turn; the first one after it is the resumed
    // turn's.
    auto before = env_->api().requests().size();
    auto second = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Message>> {
      ClaudeClient client(resumed, ex);
      auto connected = co_await client.connect("what was the word?");
      EXPECT_TRUE(connected) << (connected ? "" : connected.error().display());
      auto m = co_await collect_turn(client);
      co_await client.disconnect();
      co_return m;
    });
    auto result = of_kind<ResultMessage>(second).at(0);
    if (fork) {
      // Forking continues the history under a new session id, while resuming keeps the old one.
      EXPECT_NE(result.session_id, session);
    } else {
      EXPECT_EQ(result.session_id, session);
    }
    // The earlier turn was part of what the model saw.
    auto request = env_->api().requests().at(before).dump();
    // The earlier prompt's word appears in the new request, so the stored history was sent along.
    EXPECT_NE(request.find("kestrel"), std::string::npos);
  }
}

// The user message id of the first prompt, from the session transcript.
std::string first_user_message_id(const std::filesystem::path& home) {
  // Walks every transcript under the home's .claude/projects, reading only .jsonl files, line by
  // line.
  for (auto& entry : std::filesystem::recursive_directory_iterator(home / ".claude/projects")) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a bad line into a discarded value instead of throwing.
      auto j = nlohmann::json::parse(line, nullptr, false);
      // A user entry whose content is a plain string is a typed prompt, and its uuid is what
      // rewind_files is given below.
      if (j.value("type", "") == "user" && j["message"]["content"].is_string()) return j.value("uuid", "");
    }
  }
  // Returns empty when no transcript has such an entry.
  return "";
}

TEST_F(ClaudeProgram, RewindFilesRestoresAFileWrittenByTheTurn) {
  auto options = env_->options();
  options.permission_mode = PermissionMode::BypassPermissions;
  options.enable_file_checkpointing = true;
  auto target = env_->work() / "notes.txt";
  // The file holds "old\n" before the turn, and the turn writes "new" with no newline, so the two
  // states are told apart exactly.
  std::ofstream(target) << "old\n";
  auto [rewound, unknown] = run_async([&](asio::any_io_executor ex)
                                         -> asio::awaitable<std::pair<std::expected<void, SdkError>, std::expected<void, SdkError>>> {
    ClaudeClient client(options, ex);
    co_await client.connect("[[write:" + target.string() + "|new]]");
    co_await collect_turn(client);
    std::stringstream after;
    after << std::ifstream(target).rdbuf();
    EXPECT_EQ(after.str(), "new");
    // Rewinding to an unknown message id is tried first, and its failure must not disturb the
    // later rewind.
    auto unknown = co_await client.rewind_files("no-such-message");
    // Rewinding to the first prompt's message restores the file as it was before that turn wrote
    // it.
    auto rewound = co_await client.rewind_files(first_user_message_id(env_->home()));
    co_await client.disconnect();
    co_return std::pair{rewound, unknown};
  });
  EXPECT_TRUE(rewound) << rewound.error().display();
  std::stringstream content;
  content << std::ifstream(target).rdbuf();
  EXPECT_EQ(content.str(), "old\n");
  ASSERT_FALSE(unknown);
  // The unknown id fails as a control request error from the program.
  EXPECT_EQ(unknown.error().kind(), SdkError::Kind::ControlRequestError);
}

TEST_F(ClaudeProgram, ApiErrorEndsTheTurnWithAnErrorResult) {
  auto options = env_->options();
  auto messages = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Message>> {
    ClaudeClient client(options, ex);
    // [[status:500]] makes the scripted API answer the model request with HTTP 500.
    co_await client.connect("[[status:500]]");
    auto m = co_await collect_turn(client);
    co_await client.disconnect();
    co_return m;
  });
  auto results = of_kind<ResultMessage>(messages);
  ASSERT_EQ(results.size(), 1u);
  // The turn still ends in exactly one result, flagged as an error.
  EXPECT_TRUE(results[0].is_error);
}

}  // namespace
}  // namespace wrenlow_test
