#pragma once
// The gateway's answers as this system reads them: a whole chat-completions
// answer, one streamed chunk, and the usage report. Reading is strict: a
// repeated key, a missing required key, a wrong type or a count outside 32
// bits makes the document unreadable; unknown keys are skipped.
#include "core/llm/traits.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_infra::json {
class RecordReader;
}

namespace vq_core::llm::providers::proxy {

using vq_infra::json::RecordReader;

#define VQ_WIRE_RECORD(Name)                                  \
  static constexpr std::string_view json_name = #Name;        \
  static Name read_json(RecordReader& reader)

struct OpenAIPromptTokensDetails {
  VQ_WIRE_RECORD(OpenAIPromptTokensDetails);
  std::optional<std::uint32_t> cached_tokens;
};

struct OpenAIUsage {
  VQ_WIRE_RECORD(OpenAIUsage);
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<OpenAIPromptTokensDetails> prompt_tokens_details;
  std::optional<std::uint32_t> cache_creation_input_tokens;
  std::optional<std::uint32_t> cache_read_input_tokens;
};

struct OpenAIFunctionCall {
  VQ_WIRE_RECORD(OpenAIFunctionCall);
  std::string name;
  std::string arguments;
};
struct OpenAIToolCall {
  VQ_WIRE_RECORD(OpenAIToolCall);
  std::string id;
  OpenAIFunctionCall function;
};
struct OpenAIMessage {
  VQ_WIRE_RECORD(OpenAIMessage);
  std::optional<std::string> content;
  std::optional<std::vector<OpenAIToolCall>> tool_calls;
};
struct OpenAIChoice {
  VQ_WIRE_RECORD(OpenAIChoice);
  OpenAIMessage message;
  std::optional<std::string> finish_reason;
};
struct OpenAIResponse {
  VQ_WIRE_RECORD(OpenAIResponse);
  std::vector<OpenAIChoice> choices;
  std::optional<OpenAIUsage> usage;
  std::optional<std::string> model;
};

struct OpenAIStreamFunction {
  VQ_WIRE_RECORD(OpenAIStreamFunction);
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};
struct OpenAIStreamToolCall {
  VQ_WIRE_RECORD(OpenAIStreamToolCall);
  std::optional<std::uint32_t> index;
  std::optional<std::string> id;
  std::optional<OpenAIStreamFunction> function;
};
struct OpenAIDelta {
  VQ_WIRE_RECORD(OpenAIDelta);
  std::optional<std::string> content;
  std::optional<std::vector<OpenAIStreamToolCall>> tool_calls;
};
struct OpenAIStreamChoice {
  VQ_WIRE_RECORD(OpenAIStreamChoice);
  OpenAIDelta delta;
  std::optional<std::string> finish_reason;
};
struct OpenAIStreamChunk {
  VQ_WIRE_RECORD(OpenAIStreamChunk);
  std::vector<OpenAIStreamChoice> choices;
  std::optional<OpenAIUsage> usage;
  std::optional<std::string> model;
};

// The reader's error text on failure.
std::expected<OpenAIResponse, std::string> read_response(std::string_view text);
std::expected<OpenAIStreamChunk, std::string> read_stream_chunk(std::string_view text);

// When `text` is a JSON object carrying an "error" member (the gateway's
// error form), the error's message; otherwise nothing.
std::optional<std::string> read_gateway_error(std::string_view text);

// The cached-token count the gateway reported: the prompt-cache reads when
// given, else the OpenAI details' count.
std::optional<std::uint32_t> reported_cached_tokens(const OpenAIUsage& usage);

// The usage as the system counts it. Prompt-cache reads and writes reported
// in the Anthropic form are added to the prompt count; the OpenAI details'
// cached count is already part of `prompt_tokens` and is not added again.
// Sums saturate at the 32-bit maximum.
TokenUsage to_token_usage(const OpenAIUsage& usage);

#undef VQ_WIRE_RECORD

}  // namespace vq_core::llm::providers::proxy
