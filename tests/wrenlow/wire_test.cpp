// Table tests of the client's wire readers and writers: exact error texts
// and exact JSON forms.
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "wrenlow/command.h"
#include "wrenlow/control.h"
#include "wrenlow/errors.h"
#include "wrenlow/hooks.h"
#include "wrenlow/messages.h"
#include "wrenlow/permissions.h"
#include "wrenlow/token_tracker.h"
#include "wrenlow/transport.h"

namespace wrenlow {
namespace {

// Parses a literal table entry into Json. The entries below are all well-formed JSON, so the
// failures under test come from the message shapes, not from this parse.
Json J(std::string_view text) { return Json::parse(text); }

// Each case pairs a line with the exact error text and the raw object the error carries. For block
// errors the raw part is only the offending block: in the thinking case the text block before it
// reads fine, and only {"type":"thinking","thinking":"t"} is reported. A non-string "type" (7) is
// reported the same as an absent one.
TEST(MessageParser, FailuresNameTheMissingFieldAndCarryTheRawObject) {
  struct Case {
    const char* line;
    const char* error;
    const char* raw;
  };
  const Case cases[] = {
      {R"([1])", "Missing 'type' field", R"([1])"},
      {R"({"type":7})", "Missing 'type' field", R"({"type":7})"},
      {R"({"type":"user"})", "Missing 'message' field", R"({"type":"user"})"},
      {R"({"type":"user","message":null})", "Missing or invalid 'content' field", R"({"type":"user","message":null})"},
      {R"({"type":"assistant","message":{"content":"hi"}})", "Missing or invalid 'content' array",
       R"({"type":"assistant","message":{"content":"hi"}})"},
      {R"({"type":"stream_event"})", "Missing 'session_id' field", R"({"type":"stream_event"})"},
      {R"({"type":"stream_event","session_id":"s"})", "Missing 'event' field", R"({"type":"stream_event","session_id":"s"})"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"}]}})",
       "Missing 'signature' field in thinking block", R"({"type":"thinking","thinking":"t"})"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"x"}]}})",
       "Missing 'id' field in tool_use block", R"({"type":"tool_use","name":"x"})"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_result"}]}})",
       "Missing 'tool_use_id' field in tool_result block", R"({"type":"tool_result"})"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the input line, because the cases share one loop.
    SCOPED_TRACE(c.line);
    auto parsed = message_parser::parse_message(J(c.line));
    // ASSERT stops the whole test at the first case that unexpectedly parses, since error() would
    // be invalid then.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), c.error);
    EXPECT_EQ(parsed.error().detail(), c.raw);
    // The displayed form is the fixed prefix, the error text, a newline, "Raw message: " and the
    // raw object, in that order.
    EXPECT_EQ(parsed.error().display(), std::string("Failed to parse message: ") + c.error + "\nRaw message: " + c.raw);
  }
}

// These lines are accepted without error even when parts are malformed or unknown; the checks pin
// down what is kept, dropped or defaulted.
TEST(MessageParser, LenientDecodingOfUsersBlocksSystemAndUnknownLines) {
  // The outer result is a success holding no message. A user line whose tool_result block lacks
  // tool_use_id, and an unknown "type", are skipped rather than failed.
  EXPECT_FALSE(*message_parser::parse_message(J(R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})")));
  EXPECT_FALSE(*message_parser::parse_message(J(R"({"type":"other"})")));
  auto a = std::get<AssistantMessage>(**message_parser::parse_message(
      J(R"({"type":"assistant","message":{"content":[{"text":"hi"},{"type":7,"text":"x"},{"foo":1},{"type":"image"},{"type":"tool_use","id":"i","name":"n"},{"type":"tool_result","tool_use_id":"t","content":{"a":1},"is_error":"true"}]}})")));
  // Six blocks go in and four come out. The untyped block with text and the block with numeric
  // type 7 both become text. {"foo":1} and the image block are dropped. The tool_use block without
  // "input" gets an empty object. The tool_result block keeps neither its object content nor its
  // string "true" is_error.
  ASSERT_EQ(a.content.size(), 4u);
  EXPECT_EQ(std::get<TextContent>(a.content[0]).text, "hi");
  EXPECT_EQ(std::get<TextContent>(a.content[1]).text, "x");
  EXPECT_EQ(std::get<ToolUseContent>(a.content[2]).input, Json::object());
  EXPECT_FALSE(std::get<ToolResultContent>(a.content[3]).content);
  EXPECT_FALSE(std::get<ToolResultContent>(a.content[3]).is_error);
  auto s = std::get<SystemMessage>(**message_parser::parse_message(J(R"({"type":"system"})")));
  // A system line without subtype gets "unknown", and one without data gets an empty object.
  EXPECT_EQ(s.subtype, "unknown");
  EXPECT_EQ(s.data, Json::object());
  auto s2 = std::get<SystemMessage>(**message_parser::parse_message(J(R"({"type":"system","subtype":"init","data":null})")));
  // An explicit null data stays null, so absent and null data can be told apart.
  EXPECT_TRUE(s2.data.is_null());
}

// Each result field that does not read as its type falls back on its own, while the other fields
// of the same line are still read.
TEST(MessageParser, ResultLinesFallBackFieldByField) {
  auto result = [](const char* line) { return std::get<ResultMessage>(**message_parser::parse_message(J(line))); };
  auto strict = result(R"({"type":"result","subtype":"success","duration_ms":5,"duration_api_ms":3,"is_error":false,"num_turns":2,"session_id":"s","total_cost_usd":0.5,"usage":null,"result":"ok"})");
  EXPECT_EQ(strict.duration_ms, 5);
  // In this fully valid line a null usage comes out absent. The lenient line below instead keeps
  // usage present and holding null.
  EXPECT_FALSE(strict.usage);
  EXPECT_EQ(strict.result, "ok");
  auto lenient = result(R"({"type":"result","subtype":"success","duration_ms":"5","duration_api_ms":3,"is_error":false,"num_turns":4294967297,"session_id":"s","usage":null})");
  // The string "5" is not read as a number, so duration_ms falls back to 0, while duration_api_ms
  // beside it keeps 3.
  EXPECT_EQ(lenient.duration_ms, 0);
  EXPECT_EQ(lenient.duration_api_ms, 3);
  // 4294967297 is 2^32 + 1, and the test expects 1, the value reduced to 32 bits.
  EXPECT_EQ(lenient.num_turns, 1);
  ASSERT_TRUE(lenient.usage);
  EXPECT_TRUE(lenient.usage->is_null());
  auto fraction = result(R"({"type":"result","duration_ms":12.5,"session_id":"s"})");
  // A fractional 12.5 is not accepted as an integer duration and also falls back to 0. A missing
  // subtype gives "unknown" and a missing is_error gives false.
  EXPECT_EQ(fraction.duration_ms, 0);
  EXPECT_EQ(fraction.subtype, "unknown");
  EXPECT_FALSE(fraction.is_error);
  // When both spellings are present, snake_case structured_output wins over camelCase. A null
  // snake_case value gives no output at all, rather than falling through to the camelCase one.
  EXPECT_EQ(result(R"({"type":"result","structured_output":{"a":1},"structuredOutput":{"b":2}})").structured_output, J(R"({"a":1})"));
  EXPECT_FALSE(result(R"({"type":"result","structured_output":null,"structuredOutput":{"b":2}})").structured_output);
}

TEST(InputMessage, UserTurnLine) {
  // An empty turn text is still written as content "", and parent_tool_use_id is written as an
  // explicit null.
  EXPECT_EQ(compact(InputMessage::user_turn("", "default").to_json()),
            R"({"type":"user","message":{"role":"user","content":""},"parent_tool_use_id":null,"session_id":"default"})");
}

// Each update is read and, when it reads, written back. This shows which fields are normalised,
// for example a missing rule_content written as null, an unknown "extra" key dropped, and a null
// mode omitted. Rejected inputs must give these exact error texts.
TEST(Permissions, UpdatesReadAndWriteBack) {
  struct Case {
    const char* input;
    const char* written;  // or the error text
    bool ok;
  };
  // Enumerated values are case-sensitive ("Allow" and "acceptedits" fail). Fields such as behavior
  // are checked even on a setMode update.
  const Case cases[] = {
      {R"({"type":"setMode","mode":"plan","destination":"session"})", R"({"type":"setMode","mode":"plan","destination":"session"})", true},
      {R"({"type":"addRules","rules":[{"tool_name":"Bash"}],"behavior":"allow","destination":"localSettings"})",
       R"({"type":"addRules","rules":[{"tool_name":"Bash","rule_content":null}],"behavior":"allow","destination":"localSettings"})", true},
      {R"({"type":"addDirectories","directories":["src"],"extra":true})", R"({"type":"addDirectories","directories":["src"]})", true},
      {R"({"type":"setMode","mode":null})", R"({"type":"setMode"})", true},
      {R"({"rules":[],"behavior":"ask"})", "missing field `type`", false},
      {R"({"type":null})", "invalid type: null, expected variant identifier", false},
      {R"({"type":"setMode","behavior":"Allow"})", "unknown variant `Allow`, expected one of `allow`, `deny`, `ask`", false},
      {R"({"type":"setMode","destination":"user"})",
       "unknown variant `user`, expected one of `userSettings`, `projectSettings`, `localSettings`, `session`", false},
      {R"({"type":"setMode","mode":"acceptedits"})",
       "unknown variant `acceptedits`, expected one of `default`, `acceptEdits`, `plan`, `bypassPermissions`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto read = PermissionUpdate::from_value(J(c.input));
    if (c.ok) {
      // Streams the reader's error text, so a case that should read shows why it did not.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(compact(read->to_value()), c.written);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.written);
    }
  }
}

TEST(Permissions, RequestSpellingsAndVerdicts) {
  // The camelCase toolName is accepted, and an absent permission_suggestions stays empty.
  auto camel = SDKControlPermissionRequest::from_value(J(R"({"subtype":"can_use_tool","toolName":"Bash","input":{"c":1}})"));
  ASSERT_TRUE(camel);
  EXPECT_EQ(camel->tool_name, "Bash");
  EXPECT_FALSE(camel->permission_suggestions);
  auto both = SDKControlPermissionRequest::from_value(
      J(R"({"subtype":"can_use_tool","toolName":"Bash","tool_name":"Bash","input":{}})"));
  // Giving both spellings of the same field is an error rather than one silently winning.
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "duplicate field `tool_name`");
  Json input = J(R"({"command":"ls"})");
  EXPECT_EQ(compact(permission_result_to_value(PermissionResultDeny{"no", true}, input)),
            R"({"behavior":"deny","message":"no","interrupt":true})");
  // A deny with no message or interrupt writes only the behavior key.
  EXPECT_EQ(compact(permission_result_to_value(PermissionResultDeny{}, input)), R"({"behavior":"deny"})");
  // An allow without its own updated input echoes the tool's original input as updatedInput.
  EXPECT_EQ(compact(permission_result_to_value(PermissionResultAllow{}, input)),
            R"({"behavior":"allow","updatedInput":{"command":"ls"}})");
  // An empty update list is still written as [], unlike the absent list above, which writes no
  // key.
  EXPECT_EQ(compact(permission_result_to_value(PermissionResultAllow{std::nullopt, std::vector<PermissionUpdate>{}}, input)),
            R"({"behavior":"allow","updatedInput":{"command":"ls"},"updatedPermissions":[]})");
}

// Hook inputs are read by hook_event_name, which may appear anywhere in the object. Unknown keys
// are ignored, and missing fields are named one at a time. The fourth case lacks both session_id
// and cwd, and only session_id is named.
TEST(Hooks, InputsReadByEventWithExactErrors) {
  struct Case {
    const char* input;
    const char* error;  // empty when it reads
  };
  // tool_input may be null but not absent. In the PostToolUseFailure case a null is_interrupt
  // passes and the missing error field fails.
  const Case cases[] = {
      {R"({"hook_event_name":"Stop","session_id":"s","transcript_path":"t","cwd":"c","stop_hook_active":false,"extra":1})", ""},
      {R"({"session_id":"s","transcript_path":"t","cwd":"c","stop_hook_active":false,"hook_event_name":"Stop"})", ""},
      {R"({"hook_event_name":"Stop","session_id":"s","transcript_path":"t","cwd":"c"})", "missing field `stop_hook_active`"},
      {R"({"hook_event_name":"Stop","transcript_path":"t","stop_hook_active":true})", "missing field `session_id`"},
      {R"({"hook_event_name":"PreToolUse","session_id":"s","transcript_path":"t","cwd":"c","tool_name":"B","tool_input":null,"tool_use_id":"u"})", ""},
      {R"({"hook_event_name":"PreToolUse","session_id":"s","transcript_path":"t","cwd":"c","tool_name":"B","tool_use_id":"u"})", "missing field `tool_input`"},
      {R"({"hook_event_name":"Notification","session_id":"s","transcript_path":"t","cwd":"c","message":"m","notification_type":"n"})", ""},
      {R"({"hook_event_name":"PostToolUseFailure","session_id":"s","transcript_path":"t","cwd":"c","tool_name":"B","tool_input":{},"tool_use_id":"u","is_interrupt":null})", "missing field `error`"},
      {R"({"session_id":"s"})", "missing field `hook_event_name`"},
      {R"("Stop")", "invalid type: string \"Stop\", expected internally tagged enum HookInput"},
      {R"({"hook_event_name":"SessionStart"})",
       "unknown variant `SessionStart`, expected one of `PreToolUse`, `PostToolUse`, `PostToolUseFailure`, "
       "`UserPromptSubmit`, `Stop`, `SubagentStop`, `PreCompact`, `Notification`, `SubagentStart`, `PermissionRequest`"},
      {R"({"hook_event_name":5})", "invalid type: integer `5`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto read = HookInput::from_value(J(c.input));
    // An empty error string marks a case that must read successfully.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(Hooks, OutputsAndCallbackPayloads) {
  SyncHookJSONOutput stop;
  stop.continue_ = false;
  // The continue_ member is written under the key "continue", and unset members are omitted.
  EXPECT_EQ(compact(*hook_output_to_value(stop)), R"({"continue":false})");
  // asyncTimeout is written only when set, for example 30000 gives "asyncTimeout":30000.
  EXPECT_EQ(compact(*hook_output_to_value(AsyncHookJSONOutput{true, std::nullopt})), R"({"async":true})");
  EXPECT_EQ(compact(*hook_output_to_value(AsyncHookJSONOutput{true, 30000})), R"({"async":true,"asyncTimeout":30000})");
  SyncHookJSONOutput deny;
  HookSpecificOutput specific;
  specific.hook_event_name = "PreToolUse";
  specific.permission_decision = "deny";
  deny.hook_specific_output = specific;
  EXPECT_EQ(compact(*hook_output_to_value(deny)), R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny"}})");
  HookSpecificOutput permission;
  permission.hook_event_name = "PermissionRequest";
  // A PermissionRequest specific output writes "decision":null even when no decision was set.
  EXPECT_EQ(compact(permission.to_value()), R"({"hookEventName":"PermissionRequest","decision":null})");
  auto both = SDKHookCallbackRequest::from_value(J(R"({"subtype":"hook_callback","callbackId":"a","callback_id":"a","input":{}})"));
  ASSERT_FALSE(both);
  // As with permission requests, both spellings of callback_id are rejected as a duplicate.
  EXPECT_EQ(both.error(), "duplicate field `callback_id`");
}

TEST(Errors, DisplayTexts) {
  EXPECT_EQ(SdkError::timeout(60).display(), "Timeout waiting for response after 60 seconds");
  // The optional exit code is formatted as Some(1) or None.
  EXPECT_EQ(SdkError::process_exited(1).display(), "Claude process exited unexpectedly with code Some(1)");
  EXPECT_EQ(SdkError::process_exited(std::nullopt).display(), "Claude process exited unexpectedly with code None");
  EXPECT_EQ(SdkError::cli_not_found("a\nb").display(),
            "Claude CLI not found. Install with: npm install -g @anthropic-ai/claude-code\n\nSearched in:\na\nb");
  // The second argument of cli_error does not appear in the displayed text.
  EXPECT_EQ(SdkError::cli_error("m", "c1").display(), SdkError::cli_error("m", std::nullopt).display());
  EXPECT_EQ(SdkError::channel_send_error().display(), "Failed to send message through channel");
  EXPECT_EQ(SdkError::invalid_state("Not connected").display(), "Invalid state: Not connected");
}

TEST(Control, RequestIdsAndEnvelopes) {
  auto id = make_request_id("req_", 1);
  // The id is the prefix, the counter, an underscore and 32 more characters. For "req_" and 1 that
  // is 6 + 32 = 38 characters.
  ASSERT_EQ(id.size(), std::string("req_1_").size() + 32);
  EXPECT_TRUE(id.starts_with("req_1_"));
  // Checking from position 6, just past "req_1_", requires the 32-character tail to be lowercase
  // hex.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_EQ(compact(control_request_to_value(SDKControlInterruptRequest())), R"({"type":"interrupt","subtype":"interrupt"})");
  EXPECT_EQ(compact(control_request_to_value(SDKControlInitializeRequest())), R"({"type":"initialize","subtype":"initialize"})");
  SDKControlInitializeRequest with_hooks;
  with_hooks.hooks = Json::object();
  // hooks is written only when set, and an empty object still counts as set.
  EXPECT_EQ(compact(control_request_to_value(with_hooks)), R"({"type":"initialize","subtype":"initialize","hooks":{}})");
  // A null request id is written as "request_id":null rather than omitted.
  EXPECT_EQ(compact(error_answer(nullptr, "x")), R"({"subtype":"error","request_id":null,"error":"x"})");
}

TEST(CommandLine, DefaultsTokenLimitsAndExtraFlags) {
  // The variable is unset so that the test machine's environment cannot change the default
  // command.
  vq_test::ScopedEnv env;
  env.unset("CLAUDE_CODE_MAX_OUTPUT_TOKENS");
  auto cmd = transport::subprocess::build_command(ClaudeCodeOptions{}, "/bin/claude");
  // Even with default options, --system-prompt and --setting-sources are passed with empty values.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"--output-format", "stream-json", "--verbose", "--input-format",
                                                 "stream-json", "--system-prompt", "", "--permission-mode", "default",
                                                 "--setting-sources", ""}));
  EXPECT_EQ(cmd.env_value("CLAUDE_CODE_ENTRYPOINT"), kEntrypoint);
  EXPECT_EQ(cmd.env_value("CLAUDE_AGENT_SDK_VERSION"), "0.6.0");
  EXPECT_FALSE(cmd.env_value("CLAUDE_CODE_MAX_OUTPUT_TOKENS"));

  struct Limit {
    std::optional<std::uint32_t> option;
    std::optional<std::string> inherited;
    std::optional<std::string> sent;
  };
  // The cases are as follows. An option of 0 is raised to "1", and 50000 is capped at "32000". An
  // inherited "abc" that does not read as a number is replaced by "8192". An inherited 20000 is
  // left alone, so the command sets nothing, while an inherited 40000 is capped at "32000".
  for (const auto& c : {Limit{0, {}, "1"}, Limit{50000, {}, "32000"}, Limit{{}, "abc", "8192"}, Limit{{}, "20000", {}},
                        Limit{{}, "40000", "32000"}}) {
    // The ScopedEnv lasts across iterations, so each case sets or unsets the variable explicitly.
    if (c.inherited) env.set("CLAUDE_CODE_MAX_OUTPUT_TOKENS", *c.inherited);
    else env.unset("CLAUDE_CODE_MAX_OUTPUT_TOKENS");
    ClaudeCodeOptions o;
    o.max_output_tokens = c.option;
    EXPECT_EQ(transport::subprocess::build_command(o, "/bin/claude").env_value("CLAUDE_CODE_MAX_OUTPUT_TOKENS"), c.sent);
  }

  ClaudeCodeOptions o;
  // A zero max_thinking_tokens adds no flag, while a zero max_turns is still passed.
  o.max_thinking_tokens = 0;
  o.max_turns = 0;
  o.max_budget_usd = 2.5;
  // An extra arg with no value becomes a bare flag. A key already starting with "-" is kept as is,
  // and "flag" gains "--" before its value.
  o.extra_args = {{"-x", std::nullopt}, {"flag", "v"}};
  o.mcp_servers["remote"] = McpHttpServer{"http://h", std::map<std::string, std::string>{{"Authorization", "Bearer secret"}}};
  auto full = transport::subprocess::build_command(o, "/bin/claude");
  auto has = [&](std::vector<std::string> seq) {
    // Looks for seq as a contiguous run, so flags and their values must be adjacent and in order.
    return std::search(full.args.begin(), full.args.end(), seq.begin(), seq.end()) != full.args.end();
  };
  EXPECT_TRUE(has({"--max-turns", "0"}));
  EXPECT_FALSE(has({"--max-thinking-tokens"}));
  EXPECT_TRUE(has({"--max-budget-usd", "2.5"}));
  EXPECT_TRUE(has({"-x", "--flag", "v"}));
  // The logged form hides the server's headers.
  EXPECT_EQ(full.redacted_args().find("Bearer secret"), std::string::npos);
  EXPECT_NE(full.redacted_args().find("[REDACTED]"), std::string::npos);
}

TEST(Transport, VersionLinesAndUtf8) {
  using transport::subprocess::parse_cli_version;
  // The version is found after a non-numeric prefix and before the trailing newline.
  auto v = parse_cli_version("v-tools/1.9.3\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->patch, 3u);
  auto labelled = parse_cli_version("2.1.346 (Claude Code)");
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->patch, 0u);
  // Text with no dotted number gives no version.
  EXPECT_FALSE(parse_cli_version("nodots"));
  std::string pending;
  // The CRLF and LF ends are both stripped. The unterminated "c" is held in pending for the next
  // chunk instead of being returned.
  auto lines = transport::subprocess::split_lines(pending, "a\r\nb\nc");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pending, "c");
  // Valid UTF-8 gives no replacement at all, rather than a copy.
  EXPECT_FALSE(transport::subprocess::repair_utf8("h\xC3\xA9"));
  // The invalid byte 0xFF is replaced by U+FFFD (bytes EF BF BD), and the surrounding text is
  // kept.
  EXPECT_EQ(transport::subprocess::repair_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(TokenTracker, WarnsOnceAndReportsTheTokenWarningFirst) {
  // The token warning is 850/1000 = 85%, which reaches the 0.8 threshold. The cost warning is
  // 1.50/2.00 = 75%, which reaches 0.75.
  TokenTracker t{850, 0, 1.5, 1};
  auto token = evaluate_budget(t, BudgetLimit{std::nullopt, 1000, 0.8});
  EXPECT_EQ(std::get<BudgetWarning>(token).message, "Token usage at 85.0% (850/1000)");
  auto cost = evaluate_budget(t, BudgetLimit{2.0, std::nullopt, 0.75});
  EXPECT_EQ(std::get<BudgetWarning>(cost).message, "Cost usage at 75.0% ($1.50/$2.00)");
  // When both limits are set and both are reached, the token warning is the one reported.
  EXPECT_EQ(std::get<BudgetWarning>(evaluate_budget(t, BudgetLimit{2.0, 1000, 0.75})).message,
            "Token usage at 85.0% (850/1000)");
  TokenUsage usage;
  std::vector<std::string> calls;
  usage.set_warning_callback(std::make_shared<BudgetWarningCallback>([&](const std::string& m) { calls.push_back(m); }));
  usage.set_budget(BudgetLimit{std::nullopt, 1000, 0.8});
  // 800 + 50 = 850 tokens, or 85% of 1000, so the following check gives the first warning.
  usage.record_result(J(R"({"input_tokens":800,"output_tokens":50})"), 0.1);
  usage.check_budget();
  // A negative input count and a float output count are recorded. The check after it adds no call,
  // because the usage warning is given only once.
  usage.record_result(J(R"({"input_tokens":-1,"output_tokens":1e2})"), std::nullopt);
  usage.check_budget();
  // A result with no usage still counts as a session, which is why four records give a
  // session_count of 4.
  usage.record_result(std::nullopt, 0.2);
  usage.record_result(J(R"({"input_tokens":200})"), std::nullopt);
  // With 200 more input tokens the usage passes the 1000 limit, and this check reports "Budget
  // limit exceeded".
  usage.check_budget();
  EXPECT_EQ(calls, (std::vector<std::string>{"Token usage at 85.0% (850/1000)", "Budget limit exceeded"}));
  EXPECT_EQ(usage.totals().session_count, 4u);
}

}  // namespace
}  // namespace wrenlow
