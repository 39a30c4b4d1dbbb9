/*
 * Decodes the gateway's chat answers and stream chunks into typed records, and turns their usage
 * counts into the planner's TokenUsage. Each record's read_json pulls its fields from a
 * RecordReader, with nested records requested by type. read_response and read_stream_chunk run the
 * reader over a whole text and keep only the error message on failure. read_gateway_error pulls an
 * error text out of any JSON answer. to_token_usage reconciles the two ways usage reports cached
 * prompt tokens.
 */
#include "core/llm/providers/proxy/response_types.h"

#include "infra/json/reader.h"

#include <limits>

namespace vq_core::llm::providers::proxy {

OpenAIPromptTokensDetails OpenAIPromptTokensDetails::read_json(RecordReader& r) {
  return {r.optional<std::uint32_t>("cached_tokens")};
}

OpenAIUsage OpenAIUsage::read_json(RecordReader& r) {
  OpenAIUsage usage;
  // The three main counts are read as required; the cache counts and details below are optional.
  usage.prompt_tokens = r.required<std::uint32_t>("prompt_tokens");
  usage.completion_tokens = r.required<std::uint32_t>("completion_tokens");
  usage.total_tokens = r.required<std::uint32_t>("total_tokens");
  usage.prompt_tokens_details = r.optional<OpenAIPromptTokensDetails>("prompt_tokens_details");
  usage.cache_creation_input_tokens = r.optional<std::uint32_t>("cache_creation_input_tokens");
  usage.cache_read_input_tokens = r.optional<std::uint32_t>("cache_read_input_tokens");
  return usage;
}

OpenAIFunctionCall OpenAIFunctionCall::read_json(RecordReader& r) {
  OpenAIFunctionCall call;
  call.name = r.required<std::string>("name");
  call.arguments = r.required<std::string>("arguments");
  return call;
}

OpenAIToolCall OpenAIToolCall::read_json(RecordReader& r) {
  OpenAIToolCall call;
  call.id = r.required<std::string>("id");
  call.function = r.required<OpenAIFunctionCall>("function");
  return call;
}

OpenAIMessage OpenAIMessage::read_json(RecordReader& r) {
  OpenAIMessage message;
  // content and tool_calls are each optional, so an answer with only tool calls or only text still
  // reads.
  message.content = r.optional<std::string>("content");
  message.tool_calls = r.optional<std::vector<OpenAIToolCall>>("tool_calls");
  return message;
}

OpenAIChoice OpenAIChoice::read_json(RecordReader& r) {
  OpenAIChoice choice;
  choice.message = r.required<OpenAIMessage>("message");
  choice.finish_reason = r.optional<std::string>("finish_reason");
  return choice;
}

OpenAIResponse OpenAIResponse::read_json(RecordReader& r) {
  OpenAIResponse response;
  response.choices = r.required<std::vector<OpenAIChoice>>("choices");
  response.usage = r.optional<OpenAIUsage>("usage");
  response.model = r.optional<std::string>("model");
  return response;
}

OpenAIStreamFunction OpenAIStreamFunction::read_json(RecordReader& r) {
  OpenAIStreamFunction function;
  function.name = r.optional<std::string>("name");
  function.arguments = r.optional<std::string>("arguments");
  return function;
}

OpenAIStreamToolCall OpenAIStreamToolCall::read_json(RecordReader& r) {
  OpenAIStreamToolCall call;
  // Every field of a streamed tool-call fragment is optional, so a fragment carrying only an index
  // and an arguments piece still reads.
  call.index = r.optional<std::uint32_t>("index");
  call.id = r.optional<std::string>("id");
  call.function = r.optional<OpenAIStreamFunction>("function");
  return call;
}

OpenAIDelta OpenAIDelta::read_json(RecordReader& r) {
  OpenAIDelta delta;
  delta.content = r.optional<std::string>("content");
  delta.tool_calls = r.optional<std::vector<OpenAIStreamToolCall>>("tool_calls");
  return delta;
}

OpenAIStreamChoice OpenAIStreamChoice::read_json(RecordReader& r) {
  OpenAIStreamChoice choice;
  // Each stream choice must have a delta; its finish_reason may be absent.
  choice.delta = r.required<OpenAIDelta>("delta");
  choice.finish_reason = r.optional<std::string>("finish_reason");
  return choice;
}

OpenAIStreamChunk OpenAIStreamChunk::read_json(RecordReader& r) {
  OpenAIStreamChunk chunk;
  chunk.choices = r.required<std::vector<OpenAIStreamChoice>>("choices");
  chunk.usage = r.optional<OpenAIUsage>("usage");
  chunk.model = r.optional<std::string>("model");
  return chunk;
}

namespace {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // The sum is taken in 64 bits, so it cannot wrap: 4,000,000,000 + 500,000,000 gives
  // 4,294,967,295 instead of a wrapped 205,032,704.
  std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// Answers and their stream's chunks are read nearly whole, the text that
// matters nested three deep (choices, a choice, its message or delta).
template <class Record>
std::expected<Record, std::string> read_record(std::string_view text) {
  namespace json = vq_infra::json;
  // Only the error's message survives; callers add their own context in front of it.
  auto record = json::read<Record>(text, json::Style::Plain, json::kMaxNesting, json::Build::Whole);
  if (!record) return std::unexpected(std::move(record.error().message));
  return std::move(*record);
}

}  // namespace

std::expected<OpenAIResponse, std::string> read_response(std::string_view text) {
  return read_record<OpenAIResponse>(text);
}

std::expected<OpenAIStreamChunk, std::string> read_stream_chunk(std::string_view text) {
  return read_record<OpenAIStreamChunk>(text);
}

std::optional<std::string> read_gateway_error(std::string_view text) {
  // {"error":"quota"} gives "quota" and {"error":{"message":"bad"}} gives "bad".
  // {"error":{"code":5}} or {"error":42} gives the value's JSON text. A null or missing error, a
  // non-object or unparsable text gives nullopt.
  auto value = vq_infra::json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("error");
  if (it == value->end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto message = it->find("message");
    if (message != it->end() && message->is_string()) return message->get<std::string>();
  }
  return vq_infra::json::to_string(*it);
}

std::optional<std::uint32_t> reported_cached_tokens(const OpenAIUsage& usage) {
  // The Anthropic-style cache read count is preferred; otherwise the OpenAI details' cached_tokens
  // is used, and it may itself be absent.
  if (usage.cache_read_input_tokens) return usage.cache_read_input_tokens;
  if (usage.prompt_tokens_details) return usage.prompt_tokens_details->cached_tokens;
  return std::nullopt;
}

TokenUsage to_token_usage(const OpenAIUsage& usage) {
  TokenUsage tokens;
  tokens.cached_tokens = reported_cached_tokens(usage);
  tokens.cache_creation_tokens = usage.cache_creation_input_tokens;
  // Only the Anthropic-style counts come on top of the prompt count; the
  // OpenAI details' count is a part of it already.
  tokens.prompt_tokens = saturating_add(usage.prompt_tokens, usage.cache_read_input_tokens.value_or(0));
  tokens.prompt_tokens = saturating_add(tokens.prompt_tokens, usage.cache_creation_input_tokens.value_or(0));
  tokens.completion_tokens = usage.completion_tokens;
  // The total is recomputed from the adjusted counts rather than taken from usage.total_tokens.
  // Prompt 1000, cache read 800, cache creation 200 and completion 50 give prompt 2000 and total
  // 2050. With only details.cached_tokens = 800, the prompt stays 1000, cached is 800 and the
  // total is 1050.
  tokens.total_tokens = saturating_add(tokens.prompt_tokens, tokens.completion_tokens);
  return tokens;
}

}  // namespace vq_core::llm::providers::proxy
