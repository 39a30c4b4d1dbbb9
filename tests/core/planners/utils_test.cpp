/*
 * Checks how model answers in JSON mode become planner decisions: parse_response is fed clean,
 * fenced, truncated and malformed text and must yield display text, reasoning, confidence and tool
 * calls, or an LLM_PARSE_ERROR decision when nothing validates. The helpers it rests on are
 * checked beside it: the failure text of parse_llm_json, escape_inner_quotes with
 * restore_escaped_quotes, parse_json_object, and repair_json, which rewrites model-shaped text
 * into compact JSON.
 */
#include "core/planners/utils.h"

#include "infra/json/repair.h"

#include <gtest/gtest.h>

namespace vq_core::planners {
namespace {

// One table row: the raw answer and the decision expected from it. An empty status means success,
// and a null reasoning means the reasoning must instead start with the parse-failure prefix.
struct AnswerCase {
  const char* name;
  std::string answer;
  // Expected decision.
  const char* status;
  const char* display;
  const char* reasoning;
  double confidence;
  std::vector<std::string> tool_names;
};

// Real-world shapes of model answers in JSON mode, malformed ones included.
std::vector<AnswerCase> answer_cases() {
  // The rows also pin the defaults. A missing confidence, or one given as text, becomes 0.5, while
  // 1.7 is kept as is. A missing reasoning becomes "No reasoning provided" but an empty one stays
  // empty. An empty display becomes "Processing your request...", and a parse failure reports
  // confidence 0.0. Tool calls without tool_name, or that are not objects, are dropped, but a
  // blank name or a bracketed parameter key fails the whole answer.
  return {
      {"clean object", R"({"reasoning":"r","confidence":0.8,"display_to_user":"Hi","tool_calls":[]})", "", "Hi", "r",
       0.8, {}},
      {"prose and a json fence around it",
       "Sure! Here is my plan:\n```json\n{\"display_to_user\": \"Reading\", \"reasoning\": \"look\", "
       "\"tool_calls\": [{\"tool_name\": \"read_file\", \"parameters\": {\"path\": \"a.txt\"}}]}\n```\nDone.",
       "", "Reading", "look", 0.5, {"read_file"}},
      {"trailing commas", R"({"display_to_user": "x", "tool_calls": [{"tool_name": "ls", "parameters": {},},],})", "",
       "x", "No reasoning provided", 0.5, {"ls"}},
      {"unescaped inner quotes", R"({"display_to_user": "He said "hello" to me", "reasoning": "quote"})", "",
       "He said \"hello\" to me", "quote", 0.5, {}},
      {"typographic quotes as delimiters",
       "{\xE2\x80\x9C" "display_to_user\xE2\x80\x9D: \xE2\x80\x9C" "Done\xE2\x80\x9D, \xE2\x80\x9C" "confidence\xE2\x80\x9D: 0.7}",
       "", "Done", "No reasoning provided", 0.7, {}},
      {"typographic quotes inside a string stay",
       "{\"display_to_user\": \"a \xE2\x80\x9Cquoted\xE2\x80\x9D word\", \"reasoning\": \"r\"}", "",
       "a \xE2\x80\x9Cquoted\xE2\x80\x9D word", "r", 0.5, {}},
      {"truncated object", R"({"display_to_user": "Working on it", "reasoning": "cut here", "tool_calls": [{"tool_name": "grep_search", "parameters": {"query": "ma)",
       "", "Working on it", "cut here", 0.5, {"grep_search"}},
      {"quote after a full-width comma",
       "{\"display_to_user\": \"\xE5\xA5\xBD\xEF\xBC\x8C\"\xE6\x88\x91\", \"reasoning\": \"r\"}", "",
       "\xE5\xA5\xBD\xEF\xBC\x8C\"\xE6\x88\x91", "r", 0.5, {}},
      {"single-quoted python-style dict", "{'display_to_user': 'ok', 'confidence': 1, 'enable_parallel': True}", "", "ok",
       "No reasoning provided", 1.0, {}},
      {"confidence as text", R"({"display_to_user": "a", "confidence": "high"})", "", "a", "No reasoning provided", 0.5,
       {}},
      {"confidence above one kept", R"({"display_to_user": "a", "confidence": 1.7})", "", "a", "No reasoning provided",
       1.7, {}},
      {"empty reasoning stays empty", R"({"display_to_user": "a", "reasoning": ""})", "", "a", "", 0.5, {}},
      {"missing tool_name is skipped", R"({"display_to_user": "a", "tool_calls": [{"parameters": {}}, 3, {"tool_name": "ok"}]})",
       "", "a", "No reasoning provided", 0.5, {"ok"}},
      {"tool_calls as an object gives none", R"({"display_to_user": "a", "tool_calls": {}})", "", "a",
       "No reasoning provided", 0.5, {}},
      {"empty display falls back", R"({"display_to_user": "", "reasoning": "r"})", "", "Processing your request...",
       "r", 0.5, {}},
      {"plain prose is a parse failure", "I cannot help with JSON today.", "LLM_PARSE_ERROR",
       "Processing your request...", nullptr, 0.0, {}},
      {"bracketed parameter key fails validation everywhere",
       R"({"display_to_user": "a", "tool_calls": [{"tool_name": "t", "parameters": {"a[0]": 1}}]})", "LLM_PARSE_ERROR",
       "Processing your request...", nullptr, 0.0, {}},
      {"blank tool_name fails validation",
       R"({"display_to_user": "a", "tool_calls": [{"tool_name": "  ", "parameters": {}}]})", "LLM_PARSE_ERROR",
       "Processing your request...", nullptr, 0.0, {}},
  };
}

TEST(ResponseParsing, ReadsRealWorldAnswersIntoDecisions) {
  for (const auto& c : answer_cases()) {
    SCOPED_TRACE(c.name);
    auto decision = parse_response(c.answer);
    // parse_response returns a decision even on a parse failure; only an empty answer yields an
    // error, so a failing assertion here means the row took that path.
    ASSERT_TRUE(decision.has_value()) << decision.error();
    EXPECT_EQ(decision->status, c.status);
    EXPECT_EQ(decision->display_to_user, c.display);
    if (c.reasoning) EXPECT_EQ(decision->reasoning, c.reasoning);
    else EXPECT_TRUE(decision->reasoning.starts_with("Failed to parse JSON: ")) << decision->reasoning;
    EXPECT_DOUBLE_EQ(decision->confidence, c.confidence);
    std::vector<std::string> names;
    for (const auto& call : decision->tool_calls) {
      names.push_back(call.tool_name);
      // Every call gets a 36-character call_id, checked here by length only.
      EXPECT_EQ(call.call_id.size(), 36u);
    }
    EXPECT_EQ(names, c.tool_names);
  }
}

TEST(ResponseParsing, KeepsToolParametersAndEmptyAnswerIsTheOnlyError) {
  auto decision = parse_response(R"({"tool_calls":[{"tool_name":"read_file","parameters":{"path":"a","limit":5}}]})");
  ASSERT_TRUE(decision);
  ASSERT_EQ(decision->tool_calls.size(), 1u);
  EXPECT_EQ(decision->tool_calls[0].parameters, Json::parse(R"({"path":"a","limit":5})"));
  // Whitespace alone counts as empty and is the one input that gives an error instead of a
  // fallback decision.
  EXPECT_EQ(parse_response("  \n ").error(), "Empty response from LLM");
}

TEST(ResponseParsing, FailureTextCarriesTheFirstErrorAndAPreview) {
  auto short_answer = parse_llm_json("no json");
  ASSERT_FALSE(short_answer);
  // The message names the first error met across the parse attempts, then quotes a short answer
  // whole.
  EXPECT_TRUE(short_answer.error().starts_with("Failed to parse JSON after all attempts. First error: "));
  EXPECT_TRUE(short_answer.error().ends_with(". Response: no json")) << short_answer.error();

  std::string long_answer(250, 'x');
  auto long_result = parse_llm_json(long_answer);
  ASSERT_FALSE(long_result);
  // A 250-character answer is cut to its first 200 characters followed by "...", under the label
  // "Response preview: ".
  EXPECT_TRUE(long_result.error().ends_with("Response preview: " + std::string(200, 'x') + "..."));

  // Validation failures only: no attempt met a parse error.
  auto invalid = parse_llm_json(R"({"tool_calls":[{"tool_name":"t","parameters":{"k]":1}}]})");
  ASSERT_FALSE(invalid);
  // A key holding a bracket fails validation on every attempt, so no parse error is recorded and
  // the first-error slot stays empty, leaving ". Response: " right after the prefix.
  EXPECT_TRUE(invalid.error().starts_with("Failed to parse JSON after all attempts. First error: . Response: "));
}

TEST(ResponseParsing, EscapingRewritesAndHelpers) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a\"`", "a\\u0022`"},
      {"(\"\")", "(\\u0022\\u0022)"},
      {"\xEF\xBC\x8C\"x", "\xEF\xBC\x8C\\u0022x"},
      {"\xEF\xBC\x8C\",", "\xEF\xBC\x8C\","},
      {"word\"\\nmore", "word\\u0022\\nmore"},
      {"\\n- \"item", "\\n- \\u0022item"},
      {"\\n\" ", "\\n\" "},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_inner_quotes(c.in), c.out) << c.in;
  EXPECT_EQ(restore_escaped_quotes("a\\u0022b"), "a\"b");
  EXPECT_TRUE(parse_json_object(R"({"a":1})").has_value());
  // parse_json_object accepts only a whole object: an array, or an object followed by other text,
  // gives no value.
  EXPECT_FALSE(parse_json_object("[1]").has_value());
  EXPECT_FALSE(parse_json_object(" {\"a\":1} x").has_value());
}

TEST(JsonRepair, RepairsModelShapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The output is always compact JSON. The cases show bare keys and single quotes turned into
  // double-quoted strings, None into null, trailing commas dropped, a cut-off array or string
  // closed, text before the first brace and // comments removed, and inner quotes escaped.
  const Case cases[] = {
      {R"({"a": 1})", R"({"a":1})"},
      {R"({a: 'b', c: None,})", R"({"a":"b","c":null})"},
      {R"({"a": [1, 2,)", R"({"a":[1,2]})"},
      {R"(text {"a": "unterminated)", R"({"a":"unterminated"})"},
      {R"({"a": "x" // comment
 "b": 2})", R"({"a":"x","b":2})"},
      {R"({"k": "say "hi" now", "n": true})", R"({"k":"say \"hi\" now","n":true})"},
  };
  for (const auto& c : cases) {
    auto repaired = vq_infra::json::repair_json(c.in);
    ASSERT_TRUE(repaired) << c.in;
    EXPECT_EQ(*repaired, c.out) << c.in;
  }
  // Text with no brace or bracket has nothing to repair, so repair_json gives no value.
  EXPECT_FALSE(vq_infra::json::repair_json("no brackets at all"));
}

}  // namespace
}  // namespace vq_core::planners
