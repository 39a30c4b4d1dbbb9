#pragma once
// Reading a model's answer in JSON mode: find the JSON object in the answer,
// recover it from the malformed forms models write, and map it onto a
// planning decision with a default for every field.
#include "core/planners/decision.h"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vq_core::planners {

// The decision of an answer; the only error is "Empty response from LLM".
// Every other fault gives a decision with status LLM_PARSE_ERROR.
std::expected<PlanningDecision, std::string> parse_planning_decision(std::string_view response);

// The JSON object of an answer, after direct parsing, quote escaping, quote
// protection and repair have been tried in turn; or the combined error text.
std::expected<Json, std::string> parse_llm_json(std::string_view response);

// False when a tool call has a blank or non-text "tool_name" or a parameter
// key with a line break or a square bracket.
bool validate_tool_calls(const Json& object);

// An empty display text becomes "Processing your request...".
PlanningDecision extract_display(PlanningDecision decision);

// parse_planning_decision, then extract_display.
std::expected<PlanningDecision, std::string> parse_response(std::string_view response);

// The entries of `text` when it is exactly one JSON object.
std::optional<std::map<std::string, Json>> parse_json_object(std::string_view text);

// Every six-character \u0022 replaced by a double quote.
std::string restore_escaped_quotes(std::string_view text);

// The escaping rewrites of the second attempt (exposed for tests).
std::string escape_inner_quotes(std::string_view candidate);

}  // namespace vq_core::planners
