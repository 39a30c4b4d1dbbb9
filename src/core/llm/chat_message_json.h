#pragma once
// Readers of the chat message records from JSON: message lists kept as text
// (the model request log) and content-part arrays (relay, planner, planning
// agent). Strict: a repeated key, a missing required key or a value of the
// wrong type is an error; unknown keys are skipped; null leaves an optional
// field absent. The writer of these records is ChatMessage::to_json_value.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/traits.h"
#include "infra/json/json.h"

namespace vq_core::llm {

// A JSON array of messages; errors end in " at line L column C".
std::expected<std::vector<ChatMessage>, vq_infra::json::JsonError> read_chat_messages(std::string_view text);

// One message from an already parsed value; errors carry no position.
std::expected<ChatMessage, vq_infra::json::JsonError> read_chat_message(const vq_infra::json::Json& value);

// A parsed JSON array of content parts.
std::expected<std::vector<ContentPart>, vq_infra::json::JsonError> read_content_parts(
    const vq_infra::json::Json& array);

}  // namespace vq_core::llm
