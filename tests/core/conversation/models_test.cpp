/*
 * Tests the conversation item types and their helpers. Items are serialized to exact JSON with a
 * fixed key order and explicit nulls. They render into chat messages in plain and native tool-call
 * modes. The readers for ToolCall, ToolResult and RFC 3339 timestamps return specific error texts.
 * middle_cut shortens long text around its middle without splitting a UTF-8 character, and cloned
 * items stay independent. The helpers stamp calls and results with one fixed time so the
 * serialized forms compare exactly.
 */
#include "core/conversation/models.h"
#include "core/conversation/token_counter.h"

#include <gtest/gtest.h>

using namespace vq_core::conversation;

namespace {

// The parse result is dereferenced directly, so only valid texts may be passed.
Timestamp at(std::string_view text) { return *parse_rfc3339(text); }

ToolResult result(std::string call_id, bool success, Json value, std::optional<std::string> error = std::nullopt) {
  ToolResult r;
  r.call_id = std::move(call_id);
  r.success = success;
  r.result = std::move(value);
  r.error = std::move(error);
  r.timestamp = at("2025-01-02T03:04:05Z");
  return r;
}

ToolCall call(std::string name, std::string id, Json parameters = Json::object()) {
  ToolCall c;
  c.tool_name = std::move(name);
  c.call_id = std::move(id);
  c.parameters = std::move(parameters);
  c.timestamp = at("2025-01-02T03:04:05Z");
  return c;
}

}  // namespace

TEST(ConversationItems, UserMessageWritesExactJson) {
  UserMessage message("hi", Timestamp{std::chrono::sys_days{std::chrono::January / 2 / 2025} + std::chrono::hours(3) +
                                      std::chrono::minutes(4) + std::chrono::nanoseconds(5678901900)},
                      true);
  EXPECT_EQ(*message.to_json(),
            R"({"content":"hi","timestamp":"2025-01-02T03:04:05.678901+00:00","starts_new_round":true,"type":"UserMessage"})");
  EXPECT_EQ(message.to_chat_message(), (Json{{"role", "user"}, {"content", "hi"}}));
}

TEST(ConversationItems, JsonFormsKeepKeyOrderAndNulls) {
  ToolExeResults results;
  results.results = {result("c1", true, "done")};
  results.tool_calls = {call("read_file", "c1", {{"path", "a"}})};
  results.timestamp = at("2025-01-02T03:04:05Z");
  Json written = Json::parse(*results.to_json());
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"results", "tool_calls", "execution_summary", "timestamp",
                                            "use_native_tool_calls", "type"}));
  EXPECT_TRUE(written["execution_summary"].is_null());
  // A result's full JSON has eight fields, and an unset execution_summary is written as an
  // explicit null.
  EXPECT_EQ(written["results"][0].size(), 8u);
  // Even a whole-second time is written with six fractional digits.
  EXPECT_EQ(written["tool_calls"][0]["timestamp"], "2025-01-02T03:04:05.000000+00:00");

  PlanningDecision decision;
  Json d = Json::parse(*decision.to_json());
  keys.clear();
  for (const auto& [key, value] : d.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"reasoning", "confidence", "status", "display_to_user",
                                            "structure_to_user", "todo_list", "raw_response", "strategy",
                                            "approach_description", "tool_calls", "enable_parallel", "risk_level",
                                            "estimated_cost", "task_summary", "parse_error_details", "plan_id",
                                            "task_description", "timestamp", "use_native_tool_calls", "type"}));
  EXPECT_EQ(d["confidence"], 0.5);
  EXPECT_TRUE(d["raw_response"].is_null());
  // Each default decision gets a fresh 36-character plan_id with '4' at index 14, the layout of a
  // random UUID, so two decisions differ.
  EXPECT_EQ(decision.plan_id.size(), 36u);
  EXPECT_EQ(decision.plan_id[14], '4');
  EXPECT_NE(decision.plan_id, PlanningDecision().plan_id);
}

TEST(ConversationItems, ToolResultsRendering) {
  ToolExeResults item;
  item.tool_calls = {call("read_file", "c1"), call("write_file", "c2")};
  item.results = {result("c1", true, "abc"), result("c2", false, nullptr, "denied")};
  // Plain mode gives one user message with a success count and ✓ or ✗ per result, naming calls by
  // position. A null result shows as "No result", and the error goes on an indented line.
  EXPECT_EQ(item.to_chat_message(),
            (Json{{"role", "user"},
                  {"content", "Tool Execution Results (1/2 successful):\n1. ✓ read_file: abc\n2. ✗ write_file: No "
                              "result\n   Error: denied"}}));

  item.use_native_tool_calls = true;
  // Result "zz" matches no call.
  item.results = {result("c1", true, Json{{"a", 1}}), result("zz", true, "done"),
                  result("c2", false, nullptr, std::string(3000, 'e'))};
  Json native = item.to_chat_message();
  ASSERT_EQ(native.size(), 3u);
  // Native mode gives one tool message per result, named from the call with the same id. Object
  // results are written as compact JSON.
  EXPECT_EQ(native[0], (Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "read_file"}, {"content", R"({"a":1})"}}));
  EXPECT_EQ(native[1]["name"], "unknown_tool");
  EXPECT_EQ(native[1]["content"], "done");
  // The 3000-char error goes through middle_cut, which keeps 475 chars at each end and reports
  // 3000 - 950 = 2050 omitted. "Error: " is prefixed to the cut text.
  EXPECT_EQ(native[2]["content"], "Error: " + std::string(475, 'e') + "...(2050 chars omitted)..." + std::string(475, 'e'));

  ToolExeResults empty;
  EXPECT_EQ(empty.to_chat_message(), (Json{{"role", "user"}, {"content", "Tool Execution: No tools executed"}}));
  empty.use_native_tool_calls = true;
  // With no results, plain mode still reports that nothing ran, while native mode yields no
  // messages.
  EXPECT_EQ(empty.to_chat_message(), Json::array());
}

TEST(ConversationItems, MiddleCutNeverSplitsACharacter) {
  // The text is 474 'a', a 2-byte é, 600 'b', another é and 474 'c', 1552 bytes in all. Keeping
  // 475 bytes at each end would split an é, so the cut keeps 474 and reports 1552 - 948 = 604
  // omitted.
  std::string text = std::string(474, 'a') + "é" + std::string(600, 'b') + "é" + std::string(474, 'c');
  std::string cut = middle_cut(text);
  EXPECT_LE(cut.size(), 1000u);
  EXPECT_TRUE(cut.starts_with(std::string(474, 'a') + "..."));
  EXPECT_TRUE(cut.ends_with("..." + std::string(474, 'c')));
  EXPECT_NE(cut.find("(" + std::to_string(text.size() - 948) + " chars omitted)"), std::string::npos);
  // Exactly 1000 bytes is left whole.
  EXPECT_EQ(middle_cut(std::string(1000, 'x')), std::string(1000, 'x'));
}

TEST(ConversationItems, PlanningDecisionRendering) {
  // In native mode with calls, a non-empty raw_response wins over display_to_user, and both empty
  // give null content. Plain mode uses raw_response whenever it is set, even when empty. Otherwise
  // it uses display and falls back to reasoning only when display is empty. Native mode without
  // calls renders as plain.
  struct Case {
    const char* name;
    bool native;
    bool with_calls;
    std::optional<std::string> raw;
    std::string display;
    Json expected_content;
    bool expect_calls;
  } cases[] = {
      {"native with calls, empty raw and display", true, true, "", "", nullptr, true},
      {"plain with empty raw", false, true, "", "", "", false},
      {"native without calls renders plain", true, false, std::nullopt, "shown", "shown", false},
      {"plain falls back to reasoning", false, false, std::nullopt, "", "because", false},
      {"native prefers raw", true, true, "raw", "shown", "raw", true},
  };
  for (const auto& c : cases) {
    PlanningDecision d;
    d.use_native_tool_calls = c.native;
    d.raw_response = c.raw;
    d.display_to_user = c.display;
    d.reasoning = "because";
    if (c.with_calls) d.tool_calls = {call("ls", "c1", {{"path", "."}})};
    Json message = d.to_chat_message();
    EXPECT_EQ(message["role"], "assistant") << c.name;
    EXPECT_EQ(message["content"], c.expected_content) << c.name;
    EXPECT_EQ(message.contains("tool_calls"), c.expect_calls) << c.name;
    if (c.expect_calls) {
      // Calls go out in function form, with the arguments as a compact JSON string.
      EXPECT_EQ(message["tool_calls"][0],
                (Json{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "ls"}, {"arguments", R"({"path":"."})"}}}}))
          << c.name;
    }
  }
}

TEST(ConversationItems, ReadersOfToolCallsAndResults) {
  // The reader converts the +01:00 offset to the same instant as 03:04:05Z, ignores the unknown
  // key x and leaves missing parameters empty.
  auto read = ToolCall::from_json_value(Json::parse(R"({"tool_name":"ls","call_id":"c","timestamp":"2025-01-02T04:04:05+01:00","x":1})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tool_name, "ls");
  EXPECT_EQ(read->timestamp, at("2025-01-02T03:04:05Z"));
  EXPECT_TRUE(read->parameters.empty());
  // Errors come back as text naming the wrong JSON type and what was expected.
  EXPECT_EQ(ToolCall::from_json_value(Json::array()).error(), "invalid type: sequence, expected struct ToolCall");
  EXPECT_EQ(ToolCall::from_json_value(Json{{"timestamp", 5}}).error(),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");

  // result is required, though it may be null. A null error reads as absent, and a missing
  // execution_time reads as 0.
  EXPECT_EQ(tool_result_from_json(Json{{"call_id", "c"}, {"success", true}}).error(), "missing field `result`");
  auto full = tool_result_from_json(Json{{"call_id", "c"}, {"success", false}, {"result", nullptr}, {"error", nullptr}});
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->error);
  EXPECT_EQ(full->execution_time, 0);
  ToolResult original = result("c9", false, "x", "bad");
  original.display_to_user = "shown";
  original.execution_time = 1.25;
  // to_full_json and tool_result_from_json round-trip every field set here.
  auto round_trip = tool_result_from_json(original.to_full_json());
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(round_trip->to_full_json(), original.to_full_json());
}

TEST(ConversationItems, Rfc3339Parsing) {
  // Z and +00:00 give the same instant, and other offsets are converted to UTC.
  EXPECT_EQ(at("2025-01-02T03:04:05.678901+00:00"), at("2025-01-02T03:04:05.678901Z"));
  EXPECT_EQ(at("2025-01-01T22:04:05-05:00"), at("2025-01-02T03:04:05Z"));
  struct Case {
    const char* text;
    const char* error;
  } failures[] = {{"2025-01-02", "premature end of input"},
                  {"2025-01-02T03:04:05", "premature end of input"},
                  {"2025-01-02X03:04:05Z", "input contains invalid characters"},
                  {"2025-02-30T03:04:05Z", "input is out of range"},
                  {"2025-01-02T03:04:05Zjunk", "trailing input"}};
  // Each malformed input has its own error: a missing time or offset, a bad separator, an
  // impossible date, or trailing text.
  for (const auto& f : failures) EXPECT_EQ(parse_rfc3339(f.text).error(), f.error) << f.text;
}

TEST(ConversationItems, CloneIsIndependentAndTokenCountIsRemembered) {
  PlanningDecision decision;
  decision.tool_calls = {call("ls", "c1")};
  // clone_item copies the calls, so clearing the source's calls leaves the copy's one call.
  auto copy = decision.clone_item();
  decision.tool_calls.clear();
  ASSERT_NE(copy->as<PlanningDecision>(), nullptr);
  EXPECT_EQ(copy->as<PlanningDecision>()->tool_calls.size(), 1u);
  EXPECT_EQ(copy->as<UserMessage>(), nullptr);
  UserMessage m("hello there", now_utc(), true);
  // token_count equals a fresh count of the item's chat message.
  EXPECT_EQ(m.token_count(), token_counter::count_message_tokens(m.to_chat_message()));
}
