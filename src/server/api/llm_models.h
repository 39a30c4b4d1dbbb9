#pragma once
// The model endpoints under /api/llm: the enabled providers of the server
// configuration with their capabilities, the router's model list sorted by
// priority, and whether any provider is enabled.
#include "core/config/domains/server_llm.h"
#include "server/http/router.h"

#include <string>
#include <string_view>

namespace vq_server::api::llm_models {

// Routes relative to the "/api/llm" nest, over the enabled providers of the
// server configuration (which must outlive the routes).
http::Router routes(const vq_core::config::domains::server_llm::ServerLlmConfig& providers);

// "openai/gpt-4.1-mini" -> "Gpt 4.1 Mini".
std::string display_name(std::string_view model_name);

}  // namespace vq_server::api::llm_models
