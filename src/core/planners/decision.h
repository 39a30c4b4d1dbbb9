#pragma once
// What one planning step hands back to the planning agent: the decision with
// its tool calls, the raw outcome of one model call, and the planner's errors.
#include "core/conversation/models.h"
#include "core/llm/traits.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vq_core::planners {

using Json = nlohmann::ordered_json;

// One tool call the model asked for ("tool_name", "parameters", "call_id",
// "timestamp" on the wire); a new call gets a random call id and the time now.
using ToolCall = conversation::ToolCall;

// One native tool call as the provider reported it (arguments as JSON text).
using NativeToolCall = llm::ChatToolCall;

// Status texts the planning agent treats as failure markers.
inline constexpr const char* kStatusParseError = "LLM_PARSE_ERROR";
inline constexpr const char* kStatusModelUnavailable = "MODEL_UNAVAILABLE";

struct PlanningDecision {
  std::string status;  // empty for a usable decision
  std::string reasoning;
  std::string display_to_user;
  double confidence = 0.5;
  std::vector<ToolCall> tool_calls;
  std::optional<std::vector<Json>> todo_list;  // each item a JSON object
  std::optional<std::string> raw_response;
  std::optional<Json> structure_to_user;  // an object
  std::optional<Json> metadata;           // an object
  std::optional<Json> usage;              // an object
  bool use_native_tool_calls = false;

  bool is_failure_marker() const { return status == kStatusParseError || status == kStatusModelUnavailable; }
};

// The outcome of one model call: the raw answer text, the native tool calls
// and the usage when the provider reported it.
struct StreamingResult {
  std::string content;
  std::vector<NativeToolCall> native_tool_calls;
  std::optional<llm::TokenUsage> usage;
};

struct PlanError {
  enum class Kind {
    ToolCallTruncation,  // a streamed tool call's arguments were cut off
    Cancelled,           // the user cancelled while the model was answering
    Model,               // the provider call or its stream failed
    Prompt,              // the prompter could not build the prompt
    SystemPromptTooLarge,  // the system prompt alone fills the model's input: no history can help
    NoModel,             // no model could be chosen
    Parse,               // the answer could not be read (parse mode)
  };
  Kind kind = Kind::Model;
  std::string message;
  std::vector<std::string> causes;  // outermost first
  std::string tool_name;            // ToolCallTruncation only
  std::string reason;               // ToolCallTruncation only

  static PlanError truncation(std::string tool_name, std::string reason);
  // The message followed by every cause after ": ".
  std::string with_causes() const;
};

}  // namespace vq_core::planners
