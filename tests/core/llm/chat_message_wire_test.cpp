/*
 * Tests the wire form of chat values. Each ChatMessage must come out the same from the direct
 * writer append_json and from the JSON tree, with keys in a fixed order and unset optional members
 * left out. Tool choice values, tool definitions and LLMError message prefixes are checked too.
 */
#include "core/llm/traits.h"
#include "infra/json/json.h"

#include <gtest/gtest.h>

namespace vq_core::llm {
namespace {

// The tree and the text written straight (after what `out` held) agree byte for byte.
std::string wire(const ChatMessage& message) {
  // Starting from "[" also shows that append_json appends after what the string already holds
  // instead of replacing it.
  std::string direct = "[";
  message.append_json(direct);
  EXPECT_EQ(direct, "[" + vq_infra::json::to_string(message.to_json_value()));
  // The tree's dump is compared with the expected text, and the line above ties the direct text to
  // the tree, so both forms must match.
  return message.to_json_value().dump();
}

TEST(ChatMessageWire, WritesKeysInOrderWithTheirOmissionRules) {
  struct Case {
    ChatMessage message;
    std::string expected;
  };
  // Keys go role, content, name, tool_calls, tool_call_id. Content is always written, as null when
  // absent, while the other optional members appear only when set, even as an empty tool_calls
  // array. Image detail and cache_control appear only when present, control characters are
  // escaped, and non-ASCII text is written as raw UTF-8.
  const std::vector<Case> cases = {
      {{.role = "user", .content = MessageContent{"hi"}}, R"({"role":"user","content":"hi"})"},
      {{.role = "tool", .content = MessageContent{"ok"}, .tool_call_id = "c1"},
       R"({"role":"tool","content":"ok","tool_call_id":"c1"})"},
      {{.role = "assistant"}, R"({"role":"assistant","content":null})"},
      {{.role = "user", .content = MessageContent{std::vector<ContentPart>{}}},
       R"({"role":"user","content":[]})"},
      {{.role = "assistant",
        .content = MessageContent{""},
        .name = "n",
        .tool_calls = std::vector<AssistantToolCall>{{"c1", "function", {"read_file", R"({"a":1})"}}},
        .tool_call_id = "x"},
       R"({"role":"assistant","content":"","name":"n","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"read_file","arguments":"{\"a\":1}"}}],"tool_call_id":"x"})"},
      {{.role = "assistant", .tool_calls = std::vector<AssistantToolCall>{}},
       R"({"role":"assistant","content":null,"tool_calls":[]})"},
      {ChatMessage::user({ImageUrlPart{{"u", std::nullopt}}, ImageUrlPart{{"v", "low"}},
                          VideoUrlPart{{"w"}},
                          TextPart{"t", nlohmann::ordered_json::parse(R"({"type":"ephemeral"})")},
                          TextPart{"plain", std::nullopt}}),
       R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}},)"
       R"({"type":"image_url","image_url":{"url":"v","detail":"low"}},)"
       R"({"type":"video_url","video_url":{"url":"w"}},)"
       R"({"type":"text","text":"t","cache_control":{"type":"ephemeral"}},)"
       R"({"type":"text","text":"plain"}]})"},
      {ChatMessage::system("be brief"), R"({"role":"system","content":"be brief"})"},
      {{.role = "user", .content = MessageContent{"a \"q\"\n\t\u0001 \\ \u00e9"}, .name = "n\""},
       R"({"role":"user","content":"a \"q\"\n\t\u0001 \\ é","name":"n\""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.message), c.expected);
}

TEST(ChatMessageWire, ToolChoiceForms) {
  // The three modes are written as bare strings, while a named function becomes an object naming
  // it.
  EXPECT_EQ(tool_choice_value(ToolChoice::automatic()).dump(), R"("auto")");
  EXPECT_EQ(tool_choice_value(ToolChoice::required()).dump(), R"("required")");
  EXPECT_EQ(tool_choice_value(ToolChoice::none()).dump(), R"("none")");
  EXPECT_EQ(tool_choice_value(ToolChoice::function("read_file")).dump(),
            R"({"type":"function","function":{"name":"read_file"}})");
}

TEST(ChatMessageWire, ToolDefinitionsKeepTheirSchemaUnchanged) {
  // The schema is held as ordered_json, so its keys come out in the order written ("required"
  // before "properties").
  const std::vector<vq_core::tools::ToolDefinition> tools = {
      {"read_file", "Reads", nlohmann::ordered_json::parse(R"({"type":"object","required":["p"],"properties":{"p":{}}})")}};
  EXPECT_EQ(to_openai_tools(tools).dump(),
            R"([{"type":"function","function":{"name":"read_file","description":"Reads",)"
            R"("parameters":{"type":"object","required":["p"],"properties":{"p":{}}}}}])");
  // An empty tool list gives an empty array.
  EXPECT_EQ(to_openai_tools({}).dump(), "[]");
}

TEST(LLMErrorText, PrefixesEachKind) {
  // Each error kind puts its own prefix and ": " before the message.
  EXPECT_EQ((LLMError{LLMError::Kind::Http, "reset"}).message(), "HTTP error: reset");
  EXPECT_EQ((LLMError{LLMError::Kind::Parse, "x"}).message(), "Parse error: x");
  EXPECT_EQ((LLMError{LLMError::Kind::Provider, "x"}).message(), "Provider error: x");
  EXPECT_EQ((LLMError{LLMError::Kind::Io, "x"}).message(), "IO error: x");
}

}  // namespace
}  // namespace vq_core::llm
