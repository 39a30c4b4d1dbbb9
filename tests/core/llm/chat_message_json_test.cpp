/*
 * Tests reading chat messages from JSON: the accepted forms of content, tool calls and content
 * parts, the exact error texts for refused input, and the ChatMessage constructors. Errors from
 * read_chat_messages end with a position " at line N column M"; message_error and strip_position
 * let cases compare the wording apart from that position.
 */
#include "core/llm/chat_message_json.h"

#include <gtest/gtest.h>

using namespace vq_core::llm;
using vq_infra::json::Json;

namespace {

// A message that reads gives "<read>", so a case that should have been refused fails with a
// visible marker.
std::string message_error(std::string_view text) {
  auto read = read_chat_messages(text);
  return read ? "<read>" : read.error().message;
}

// Cuts at the first " at line "; text without a position is returned whole.
std::string strip_position(std::string message) {
  auto at = message.find(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

}  // namespace

TEST(ChatMessageJson, ReadsTheMessageForms) {
  // The five messages are a tool result with a name and id, an assistant message with null content
  // and one tool call, a user message with an unknown key that is ignored, one with an empty part
  // array, and one with text, image and video parts.
  auto read = read_chat_messages(
      R"([{"role":"tool","content":"ok","tool_call_id":"c1","name":"read_file"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{}"}}]},)"
      R"({"role":"user","content":"x","extra":1},{"role":"user","content":[]},)"
      R"({"role":"user","content":[{"text":"a","type":"text","cache_control":{"type":"ephemeral"}},)"
      R"({"type":"image_url","image_url":{"url":"u"}},{"type":"video_url","video_url":{"url":"v"}}]}])");
  ASSERT_TRUE(read) << read.error().message;
  const auto& m = *read;
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].role, "tool");
  EXPECT_EQ(std::get<std::string>(*m[0].content), "ok");
  EXPECT_EQ(m[0].name, "read_file");
  EXPECT_EQ(m[0].tool_call_id, "c1");
  EXPECT_FALSE(m[0].tool_calls);
  // Null content reads as absent content.
  EXPECT_FALSE(m[1].content);
  ASSERT_TRUE(m[1].tool_calls);
  EXPECT_EQ((*m[1].tool_calls)[0], (AssistantToolCall{"c1", "function", {"read_file", "{}"}}));
  // An empty array stays an empty list of parts rather than absent content.
  EXPECT_TRUE(std::get<std::vector<ContentPart>>(*m[3].content).empty());
  const auto& parts = std::get<std::vector<ContentPart>>(*m[4].content);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(std::get<TextPart>(parts[0]).cache_control, Json::parse(R"({"type":"ephemeral"})"));
  // The image part has no detail, so detail reads as nullopt.
  EXPECT_EQ(std::get<ImageUrlPart>(parts[1]).image_url, (ImageUrlData{"u", std::nullopt}));
  EXPECT_EQ(std::get<VideoUrlPart>(parts[2]).video_url.url, "v");
  // What the writer produces reads back unchanged.
  for (const auto& message : m) EXPECT_EQ(*read_chat_message(message.to_json_value()), message);
}

TEST(ChatMessageJson, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"([{"content":"hi"}])", "missing field `role`"},
      {R"([{"role":"user","content":"a","role":"user"}])", "duplicate field `role`"},
      {R"([{"role":5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"role":"user","content":42}])", "data did not match any variant of untagged enum MessageContent"},
      {R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"audio"}]}])",
       "data did not match any variant of untagged enum MessageContent"},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":"u"}]}])",
       "data did not match any variant of untagged enum MessageContent"},
      {R"([{"role":"a","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":{"a":1}}}]}])",
       "invalid type: map, expected a string"},
      {R"([{"role":"a","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}}]}])",
       "missing field `type`"},
      {R"([7])", "invalid type: integer `7`, expected struct ChatMessage"},
  };
  for (const auto& c : cases) {
    std::string error = message_error(c.text);
    EXPECT_EQ(strip_position(error), c.error) << c.text;
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }
  // The tool call type is not limited to "function"; any string is kept.
  auto tool_type = read_chat_messages(R"([{"role":"a","tool_calls":[{"id":"c","type":"tool","function":{"name":"f","arguments":""}}]}])");
  ASSERT_TRUE(tool_type);
  EXPECT_EQ((*tool_type)[0].tool_calls->front().type, "tool");
}

TEST(ChatMessageJson, ContentPartArrays) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"([{"type":"text","text":"a","cache_control":null}])", nullptr},
      {R"([{"text":"a"}])", "missing field `type`"},
      {R"([{"type":"audio"}])", "unknown variant `audio`, expected one of `text`, `image_url`, `video_url`"},
      {R"([{"type":"text"}])", "missing field `text`"},
      {R"([{"type":"image_url"}])", "missing field `image_url`"},
      {R"([{"type":"video_url","video_url":{}}])", "missing field `url`"},
      {R"(["text"])", "invalid type: string \"text\", expected internally tagged enum ContentPart"},
  };
  for (const auto& c : cases) {
    // read_content_parts takes an already parsed value, and its errors carry no position, so they
    // are compared exactly.
    auto read = read_content_parts(Json::parse(c.json));
    if (!c.error) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().message;
      // The only reading case has cache_control null, which reads as absent.
      EXPECT_FALSE(std::get<TextPart>(read->front()).cache_control);
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().message, c.error) << c.json;
    }
  }
}

TEST(ChatMessageJson, Constructors) {
  // An empty list gives content that holds an empty part list, not absent content.
  auto user = ChatMessage::user({});
  EXPECT_EQ(user.role, "user");
  ASSERT_TRUE(user.content);
  EXPECT_TRUE(std::get<std::vector<ContentPart>>(*user.content).empty());
  auto system = ChatMessage::system("be brief");
  EXPECT_EQ(std::get<std::string>(*system.content), "be brief");
  // The system constructor sets only role and content.
  EXPECT_FALSE(system.name || system.tool_calls || system.tool_call_id);
}
