#include "core/planners/native.h"

#include <gtest/gtest.h>

namespace vq_core::planners {
namespace {

TEST(NativeAnswers, TodoFromTagOrUpdateTodoAndReasoningLeavesTheText) {
  StreamingResult result;
  result.content = "<REASONING>hidden</reasoning>Hello!\n<todo>[{\"id\":\"1\"}, \"text\"]</todo>";
  auto decision = build_native_decision(result);
  EXPECT_EQ(decision.display_to_user, "Hello!\n<todo>[{\"id\":\"1\"}, \"text\"]</todo>");
  ASSERT_TRUE(decision.todo_list);
  EXPECT_EQ(decision.todo_list->size(), 1u);
  EXPECT_DOUBLE_EQ(decision.confidence, 0.9);
  EXPECT_TRUE(decision.status.empty());

  result.native_tool_calls = {{"a", "update_todo", R"({"items":[{"id":"x"},{"id":"y"}]})"},
                              {"b", "update_todo", R"({"other":1})"},
                              {"c", "read:file.", "[1]"}};
  decision = build_native_decision(result);
  EXPECT_EQ(decision.todo_list->size(), 2u);
  ASSERT_EQ(decision.tool_calls.size(), 1u);
  EXPECT_EQ(decision.tool_calls[0].call_id, "c");
  EXPECT_EQ(decision.tool_calls[0].parameters, Json::object());

  StreamingResult object_tag;
  object_tag.content = "<todo>{\"id\":1}</todo>";
  EXPECT_FALSE(build_native_decision(object_tag).todo_list);
}

// ':' and '.' become '_', so "ab:1.x" becomes "ab_1_x" and keeps it as the first call. The third
// call sanitizes to that same id and the second has none, yet all three must end up distinct and
// non-empty.
TEST(NativeAnswers, CallIdsAreSanitizedAndUnique) {
  StreamingResult result;
  result.native_tool_calls = {{"ab:1.x", "t", "{}"}, {"", "t", "{}"}, {"ab_1_x", "t", "{}"}};
  auto decision = build_native_decision(result);
  ASSERT_EQ(decision.tool_calls.size(), 3u);
  EXPECT_EQ(decision.tool_calls[0].call_id, "ab_1_x");
  std::set<std::string> ids;
  for (const auto& call : decision.tool_calls) ids.insert(call.call_id);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.contains(""));
}

// Letters and digits of every script stay; every other character, however
// many bytes it takes, becomes a single "_".
TEST(NativeAnswers, CallIdsKeepLettersAndDigitsOfAnyScriptOnly) {
  struct Case {
    const char* id;
    const char* expected;
  };
  // The last literal is split in two so that 'b' is not read as part of the \xff escape; \xc3 at
  // the end is an unfinished multi-byte sequence.
  const Case cases[] = {
      {"call_\u00e9t\u00e9-\u4e2d\u0663", "call_\u00e9t\u00e9-\u4e2d\u0663"},  // letters, a digit of another script
      {"x\u00b2\u2167", "x\u00b2\u2167"},                      // numbers that are not decimal digits
      {"a\u2026b", "a_b"},                                   // punctuation of three bytes
      {"a\u00a0b\u20ac", "a_b_"},                           // a no-break space, a currency sign
      {"run\U0001F600", "run_"},                             // an emoji of four bytes
      {"a\xff" "b\xc3", "a_b_"},                            // bytes that are not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    StreamingResult result;
    result.native_tool_calls = {{c.id, "t", "{}"}};
    auto decision = build_native_decision(result);
    ASSERT_EQ(decision.tool_calls.size(), 1u);
    EXPECT_EQ(decision.tool_calls[0].call_id, c.expected);
  }
}

// Traced cases: a text value is split into lines, each trimmed, with empty lines and "null"
// dropped. The prefix "/p" is removed together with the extra slash, but URLs are left alone. "a/"
// and "a" count as one key, and the first kept wins. In an array, non-strings and "NONE" are
// dropped, while " null " stays untrimmed.
TEST(NativeAnswers, DeliverResultAttachments) {
  struct Case {
    const char* name;
    Json attachments;
    const char* prefix;
    Json expected;
  };
  const Case cases[] = {
      {"lines", "null\n\n   https://x.io/a   \nout/\n", "", Json::array({"https://x.io/a", "out/"})},
      {"prefix removed, links kept", Json::array({"/p//r.txt", "http://h/p/x"}), "/p", Json::array({"r.txt", "http://h/p/x"})},
      {"same key once", Json::array({"a/", "a"}), "", Json::array({"a/"})},
      {"only texts, untrimmed", Json::array({1, " null ", "NONE"}), "", Json::array({" null "})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCall call;
    call.tool_name = "deliver_result";
    call.parameters = Json{{"attachments", c.attachments}};
    std::optional<Json> product;
    // false means the call was consumed into a product; summary defaults to an empty string when
    // absent.
    EXPECT_FALSE(intercept_deliver_result(call, c.prefix, product));
    ASSERT_TRUE(product);
    EXPECT_EQ((*product)["attachments"], c.expected);
    EXPECT_EQ((*product)["summary"], "");
  }
  // Any other tool passes through with true and leaves the product unset.
  ToolCall other;
  other.tool_name = "read_file";
  std::optional<Json> none;
  EXPECT_TRUE(intercept_deliver_result(other, "", none));
  EXPECT_FALSE(none);
}

TEST(NativeAnswers, MessageConversions) {
  // Entries without an id are dropped, so 3 inputs give 2 calls. A missing arguments field
  // defaults to "{}", and type is set to "function".
  auto calls = native_tool_calls_to_tool_calls(Json::parse(
      R"([{"id":"1","function":{"name":"a"}},{"function":{"name":"b"}},{"id":"3","function":{"name":"c","arguments":"{\"x\":1}"}}])"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function.arguments, "{}");
  EXPECT_EQ(calls[0].type, "function");
  EXPECT_EQ(calls[1].function.arguments, "{\"x\":1}");

  // strip_tool_traffic drops messages with role "tool" and removes the tool_calls key from
  // assistant messages, keeping their content.
  auto stripped = strip_tool_traffic({Json{{"role", "user"}, {"content", "u"}},
                                      Json{{"role", "assistant"}, {"content", "a"}, {"tool_calls", Json::array()}},
                                      Json{{"role", "tool"}, {"content", "t"}}});
  ASSERT_EQ(stripped.size(), 2u);
  EXPECT_FALSE(stripped[1].contains("tool_calls"));
  EXPECT_EQ(stripped[1]["content"], "a");
}

}  // namespace
}  // namespace vq_core::planners
