#pragma once
// The streaming branch of the chat completions endpoint: opens the
// provider's stream and relays it as chat-completion-chunk events ending in
// "[DONE]", with a keep-alive comment after 15 quiet seconds. Shared with the
// whole-answer branch: the answer's pieces that both forms carry.
#include "core/llm/provider.h"
#include "infra/json/json.h"
#include "server/http/message.h"

#include <memory>
#include <string>

namespace vq_server::api::llm_proxy {

// 500 with the provider-failure body when the stream cannot be opened.
asio::awaitable<http::Response> open_completion_stream(std::shared_ptr<vq_core::llm::LLMProvider> provider,
                                                       vq_core::llm::ChatRequest request, std::string model,
                                                       bool has_token);

// The gateway's reason when it gave one, else "tool_calls" or "stop".
std::string finish_reason_of(const std::optional<std::string>& given, bool has_tool_calls);
vq_infra::json::Json usage_json(const vq_core::llm::TokenUsage& usage);
// Complete tool calls in the delta form (with their index).
vq_infra::json::Json stream_tool_calls(const std::vector<vq_core::llm::ChatToolCall>& calls);
// A random UUID as 32 lower-case hexadecimal digits.
std::string uuid_hex();
// "chatcmpl-" and a fresh uuid_hex.
std::string completion_id();

}  // namespace vq_server::api::llm_proxy
