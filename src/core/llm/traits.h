#pragma once
// The model-level records every language-model call is made of: the chat
// message with its content forms, the request handed to a provider, and what a
// provider gives back (whole answer or stream items). Plain values: copying one
// copies everything, nothing is shared.
#include "core/tools/definition.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vq_core::llm {

struct ImageUrlData {
  std::string url;
  std::optional<std::string> detail;
  bool operator==(const ImageUrlData&) const = default;
};

struct VideoUrlData {
  std::string url;
  bool operator==(const VideoUrlData&) const = default;
};

// The three forms of one content part ("type" on the wire).
struct TextPart {
  std::string text;
  std::optional<nlohmann::ordered_json> cache_control;  // written as given
  bool operator==(const TextPart&) const = default;
};
struct ImageUrlPart {
  ImageUrlData image_url;
  bool operator==(const ImageUrlPart&) const = default;
};
struct VideoUrlPart {
  VideoUrlData video_url;
  bool operator==(const VideoUrlPart&) const = default;
};
using ContentPart = std::variant<TextPart, ImageUrlPart, VideoUrlPart>;

// A message's content: one text, or a list of parts (possibly empty).
using MessageContent = std::variant<std::string, std::vector<ContentPart>>;
inline MessageContent text_content(std::string_view text) { return MessageContent(std::string(text)); }

struct AssistantToolCallFunction {
  std::string name;
  std::string arguments;  // the arguments as JSON text, never parsed here
  bool operator==(const AssistantToolCallFunction&) const = default;
};

struct AssistantToolCall {
  std::string id;
  std::string type;  // normally "function"
  AssistantToolCallFunction function;
  bool operator==(const AssistantToolCall&) const = default;
};

struct ChatMessage {
  std::string role;
  std::optional<MessageContent> content;
  std::optional<std::string> name;
  std::optional<std::vector<AssistantToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;

  static ChatMessage system(std::string text);
  static ChatMessage user(std::vector<ContentPart> parts);
  // Plain-text messages; none of them sets `name` or `tool_call_id`.
  static ChatMessage system_with_text(std::string_view text) { return system(std::string(text)); }
  static ChatMessage system_owned(std::string text) { return system(std::move(text)); }
  static ChatMessage user_text(std::string_view text);
  // `tool_calls` is always present, even when empty.
  static ChatMessage assistant(MessageContent content, std::vector<AssistantToolCall> tool_calls);

  // The message as the gateway receives it; cannot fail.
  nlohmann::ordered_json to_json_value() const;
  // The same value's compact text appended to `out`, byte for byte what the
  // JSON writer makes of to_json_value(): written straight, as every relayed
  // call writes each message for the gateway and again for the request log.
  void append_json(std::string& out) const;

  bool operator==(const ChatMessage&) const = default;
};

struct ToolChoice {
  enum class Kind { Auto, Required, None, Function };
  Kind kind = Kind::Auto;
  std::string function_name;  // only for Kind::Function

  static ToolChoice automatic() { return {Kind::Auto, {}}; }
  static ToolChoice required() { return {Kind::Required, {}}; }
  static ToolChoice none() { return {Kind::None, {}}; }
  static ToolChoice function(std::string name) { return {Kind::Function, std::move(name)}; }
  bool operator==(const ToolChoice&) const = default;
};

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<std::uint32_t> cached_tokens;
  std::optional<std::uint32_t> cache_creation_tokens;
  bool operator==(const TokenUsage&) const = default;
};

// One model request. `messages` and `tools` borrow their lists: the caller
// keeps them alive until the call (and, for `chat_stream`, the operation that
// opens the stream) has finished.
struct ChatRequest {
  std::span<const ChatMessage> messages;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::span<const vq_core::tools::ToolDefinition>> tools;
  std::optional<ToolChoice> tool_choice;
  std::map<std::string, nlohmann::ordered_json> extra_params;  // written after all other keys
  std::optional<std::string> chat_id;
  std::optional<std::string> session_id;
  std::optional<std::string> human_user_id;
  std::optional<std::string> message_id;
  bool stream = false;
};

// One complete tool call of an answer.
struct ChatToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const ChatToolCall&) const = default;
};

struct ChatResponse {
  std::optional<std::string> content;
  std::vector<ChatToolCall> tool_calls;
  std::optional<TokenUsage> usage;
  std::string model;
  std::optional<std::string> finish_reason;  // as the gateway gave it
  bool operator==(const ChatResponse&) const = default;
};

// One item of a streamed answer: content chunks, then exactly one final chunk.
struct ChatStreamChunk {
  std::string content;
  std::vector<ChatToolCall> tool_calls;
  std::optional<std::string> model;
  std::uint64_t estimated_tokens = 0;
  std::optional<TokenUsage> usage;
  bool is_final = false;
  std::optional<std::string> finish_reason;  // final chunk: the last one the gateway gave
  bool operator==(const ChatStreamChunk&) const = default;
};

// The error item of a stream. `message()` is the displayed text, such as
// "HTTP error: connection reset".
struct LLMError {
  enum class Kind { Http, Parse, Provider, Io };
  Kind kind = Kind::Provider;
  std::string detail;
  std::string message() const;
  bool operator==(const LLMError&) const = default;
};

// The gateway's JSON forms of a tool definition and of a tool choice.
nlohmann::ordered_json to_openai_tools(std::span<const vq_core::tools::ToolDefinition> tools);
nlohmann::ordered_json tool_choice_value(const ToolChoice& choice);

}  // namespace vq_core::llm
