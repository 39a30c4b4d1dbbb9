#pragma once
// Native tool-call answers: free text plus the provider's own tool calls,
// turned into a planning decision; and the virtual tools the executor never
// sees ("update_todo" for the to-do list, "deliver_result" for the answer's
// attachments).
#include "core/llm/traits.h"
#include "core/planners/decision.h"
#include "core/tools/registry.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vq_core::planners {

// The decision of a native answer. Reasoning blocks leave the display text;
// the to-do list comes from the last "update_todo" call, else from a
// <todo> block. Empty or repeated call ids get unique ids.
PlanningDecision build_native_decision(const StreamingResult& result);

// Keep-or-drop test for one tool call: a "deliver_result" call is dropped and
// its product ({"summary", "attachments"}) goes to `product`.
bool intercept_deliver_result(const ToolCall& call, std::string_view prefix, std::optional<Json>& product);

// One attachment: empty words are dropped, the workspace prefix is removed
// from local paths, and repeats (trailing "/" ignored) are dropped.
std::optional<std::string> sanitize_attachment(std::string_view attachment, std::string_view prefix,
                                               std::set<std::string>& seen_keys);

// Assistant tool-call records of stored tool-call values; values without an
// id, a function object or a name are skipped.
std::vector<llm::AssistantToolCall> native_tool_calls_to_tool_calls(const Json& values);

// The definitions of the enabled tools, limited to `filter` unless it is empty.
std::vector<tools::ToolDefinition> collect_enabled_definition(const tools::ToolRegistry& registry,
                                                              const std::vector<std::string>& filter);

// The messages without "tool" messages and without assistants' "tool_calls".
std::vector<Json> strip_tool_traffic(const std::vector<Json>& messages);

}  // namespace vq_core::planners
