#pragma once
// Claude Code's output lines decoded into messages, and the user-turn line.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wrenlow/errors.h"
#include "wrenlow/json.h"

namespace wrenlow {

struct TextContent {
  std::string text;
};
struct ThinkingContent {
  std::string thinking;
  std::string signature;
};
struct ToolUseContent {
  std::string id;
  std::string name;
  Json input;
};
// A tool result's content: a text, or blocks kept unchanged.
using ContentValue = std::variant<std::string, std::vector<Json>>;
struct ToolResultContent {
  std::string tool_use_id;
  std::optional<ContentValue> content;
  std::optional<bool> is_error;
};
using ContentBlock = std::variant<TextContent, ThinkingContent, ToolUseContent, ToolResultContent>;

struct UserMessage {
  std::string content;
  // The message's id in the session, when the program gives one (replayed
  // prompts carry it; it names the file checkpoint taken for the prompt).
  std::optional<std::string> uuid;
};
struct AssistantMessage {
  std::vector<ContentBlock> content;
};
struct SystemMessage {
  std::string subtype;
  Json data;
};
struct ResultMessage {
  std::string subtype;
  std::int64_t duration_ms = 0;
  std::int64_t duration_api_ms = 0;
  bool is_error = false;
  std::int32_t num_turns = 0;
  std::string session_id;
  std::optional<double> total_cost_usd;
  std::optional<Json> usage;
  std::optional<std::string> result;
  std::optional<Json> structured_output;
};
struct StreamEvent {
  std::string session_id;
  Json event;
};

using Message = std::variant<UserMessage, AssistantMessage, SystemMessage, ResultMessage, StreamEvent>;

namespace message_parser {
// One output line's value: a message, nothing (skipped), or a MessageParseError.
std::expected<std::optional<Message>, SdkError> parse_message(Json line);
}  // namespace message_parser

// The line of one user turn.
struct InputMessage {
  std::string type;
  Json message;
  std::optional<std::string> parent_tool_use_id;
  std::string session_id;

  static InputMessage user_turn(const std::string& prompt, std::string session_id);
  Json to_json() const;
};

}  // namespace wrenlow
