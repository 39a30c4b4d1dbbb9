/*
 * Checks the readers for the gateway's JSON replies: read_stream_chunk accepts or refuses streamed
 * chunk documents, read_response reads whole answers, to_token_usage turns a gateway usage block
 * into TokenUsage, and read_gateway_error pulls the message out of an error object. Each test
 * feeds literal JSON and compares fields or fragments of error text. The cases also record which
 * fields the readers require, which may be missing, and how counts are bounded.
 */
#include "core/llm/providers/proxy/response_types.h"

#include <gtest/gtest.h>

namespace vq_core::llm::providers::proxy {
namespace {

// Each case gives a document, whether it should read, and a fragment expected in the error.
// Readable cases never look at their empty fragment. Usage counts must be non-negative integers
// that fit in 32 bits: 4294967295 reads and 4294967296 does not. Duplicate keys, text after the
// object and non-string content are refused, while an empty delta object is accepted.
TEST(GatewayChunkReading, AcceptsOrRefusesDocuments) {
  struct Case {
    const char* text;
    bool readable;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})", true, ""},
      {R"({"error":{"message":"boom"}})", false, "missing field `choices`"},
      {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}],"id":"x","created":1})", true, ""},
      {R"({"choices":[{"finish_reason":"stop"}]})", false, "missing field `delta`"},
      {R"({"choices":[{"delta":{}}]})", true, ""},
      {R"({"choices":[],"usage":{"prompt_tokens":12.0,"completion_tokens":2,"total_tokens":3}})", false, "invalid type"},
      {R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":2,"total_tokens":3}})", false, "invalid value"},
      {R"({"choices":[],"usage":{"prompt_tokens":4294967296,"completion_tokens":2,"total_tokens":3}})", false, "invalid value"},
      {R"({"choices":[],"usage":{"prompt_tokens":4294967295,"completion_tokens":2,"total_tokens":3}})", true, ""},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})", false, "missing field `total_tokens`"},
      {R"({"choices":[],"usage":null,"usage":null})", false, "duplicate field `usage`"},
      {R"({"choices":[]} x)", false, "at line 1 column"},
      {R"({"choices":[{"delta":{"content":[{"type":"text"}]}}]})", false, "expected a string"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{"}}]}}]})", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto chunk = read_stream_chunk(c.text);
    EXPECT_EQ(chunk.has_value(), c.readable);
    if (!chunk) {
      // Only a substring is compared, so the reader may add position details around the fixed
      // phrase.
      EXPECT_NE(chunk.error().find(c.error_part), std::string::npos) << chunk.error();
    }
  }
}

// An empty content string stays present, while missing content stays an empty optional, so a
// caller can tell "" apart from nothing.
TEST(GatewayChunkReading, KeepsWhatTheDeltaCarries) {
  auto chunk = read_stream_chunk(
      R"({"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":"stop"},{"delta":{}}]})");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->model, "m");
  ASSERT_EQ(chunk->choices.size(), 2u);
  EXPECT_EQ(chunk->choices[0].delta.content, "");
  EXPECT_EQ(chunk->choices[0].finish_reason, "stop");
  EXPECT_FALSE(chunk->choices[1].delta.content);
  EXPECT_FALSE(chunk->choices[1].delta.tool_calls);

  auto call = read_stream_chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"{\"a\""}}]}}]})");
  ASSERT_TRUE(call);
  // A tool-call delta may carry only arguments. Its id and name stay unset, and the argument
  // fragment, here unfinished JSON, is kept verbatim so later deltas can be joined onto it.
  const auto& delta = call->choices[0].delta.tool_calls->at(0);
  EXPECT_EQ(delta.index, 2u);
  EXPECT_FALSE(delta.id);
  EXPECT_FALSE(delta.function->name);
  EXPECT_EQ(delta.function->arguments, R"({"a")");
}

// A whole-answer tool call is stricter than a stream delta: a call without id, or without
// arguments, makes the whole answer unreadable.
TEST(GatewayAnswerReading, RequiresIdsAndArgumentsOfToolCalls) {
  EXPECT_FALSE(read_response(R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}}]})"));
  EXPECT_FALSE(read_response(R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f"}}]}}]})"));
  auto answer = read_response(
      R"({"id":"x","model":"gw","choices":[{"index":0,"message":{"role":"assistant","content":null,)"
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"p\":1}"}}]}}]})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(answer->choices[0].message.content);
  EXPECT_EQ(answer->choices[0].message.tool_calls->at(0).function.arguments, R"({"p":1})");
  EXPECT_EQ(answer->model, "gw");
}

// The expected values show the mapping. cache_read_input_tokens and cache_creation_input_tokens
// are added to prompt_tokens (10+900+50=960), and the total is recomputed as prompt plus
// completion (960+5=965, and 7+3=10 whatever total_tokens said). When cache_read_input_tokens is
// present it is the cached count reported, and the details count of 40 is neither reported nor
// added.
TEST(GatewayUsage, MapsToTokenUsage) {
  struct Case {
    const char* usage;
    TokenUsage expected;
  };
  const std::vector<Case> cases = {
      // The OpenAI details' count is already inside prompt_tokens.
      {R"({"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"prompt_tokens_details":{"cached_tokens":80}})",
       {100, 20, 120, 80, std::nullopt}},
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_input_tokens":900,"cache_creation_input_tokens":50})",
       {960, 5, 965, 900, 50}},
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_input_tokens":30,"prompt_tokens_details":{"cached_tokens":40}})",
       {40, 5, 45, 30, std::nullopt}},
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":null}})",
       {10, 5, 15, std::nullopt, std::nullopt}},
      {R"({"prompt_tokens":7,"completion_tokens":3,"total_tokens":999})", {7, 3, 10, std::nullopt, std::nullopt}},
      {R"({"prompt_tokens":100,"completion_tokens":20,"total_tokens":0,"cache_read_input_tokens":30,"cache_creation_input_tokens":10})",
       {140, 20, 160, 30, 10}},
      // Sums stop at the largest count instead of wrapping.
      {R"({"prompt_tokens":4294967295,"completion_tokens":5,"total_tokens":0,"cache_read_input_tokens":9})",
       {4294967295u, 5, 4294967295u, 9, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    // Each usage block is wrapped in a chunk with empty choices, so it also passes the chunk
    // reader's own checks before it is mapped.
    auto chunk = read_stream_chunk(std::string(R"({"choices":[],"usage":)") + c.usage + "}");
    ASSERT_TRUE(chunk) << chunk.error();
    EXPECT_EQ(to_token_usage(*chunk->usage), c.expected);
  }
}

// An error given as an object yields its message, and one given as a plain string yields the
// string. A document without error, or text that is not JSON, yields an empty optional rather than
// failing.
TEST(GatewayErrorObject, IsRecognised) {
  EXPECT_EQ(read_gateway_error(R"({"error":{"message":"rate limited","code":429}})"), "rate limited");
  EXPECT_EQ(read_gateway_error(R"({"error":"plain"})"), "plain");
  EXPECT_FALSE(read_gateway_error(R"({"choices":[]})"));
  EXPECT_FALSE(read_gateway_error("not json"));
}

}  // namespace
}  // namespace vq_core::llm::providers::proxy
