#pragma once
// The OpenAI-compatible gateway under /v1: chat completions (whole or as an
// event stream) through the shared model registry, and the configured model
// list. Both routes take an optional API key list from LLM_PROXY_API_KEY.
#include "core/llm/provider.h"
#include "infra/json/json.h"
#include "server/http/router.h"

#include <memory>
#include <optional>

namespace vq_core::llm {
class LLMRegistry;
}

namespace vq_server::api::llm_proxy {

// Routes relative to the "/v1" nest.
http::Router routes(std::shared_ptr<vq_core::llm::LLMRegistry> registry);

// Warns once at start-up when LLM_PROXY_API_KEY leaves the gateway open.
void warn_when_unguarded();

// Nothing when the request may pass; else the 401 answer to send.
std::optional<http::Response> check_api_key(const http::Headers& headers);

// {"error": {"message", "type": "server_error", "code": "internal_error"}}
vq_infra::json::Json server_error_body(std::string_view message);

}  // namespace vq_server::api::llm_proxy
