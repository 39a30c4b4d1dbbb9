#pragma once
// The model layer as the application assembly builds it: the default entry
// of the server's `llm_providers` decides between the model router (over the
// default models configuration) and a registry built from LLM_CONFIG_PATH.
#include "core/config/value.h"
#include "core/llm/registry.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vq_core::llm {

// `llm_providers` is the server configuration's section (absent when it has
// none). The error is the text that follows "Failed to build LLM registry at
// startup: ".
boost::asio::awaitable<std::expected<std::shared_ptr<LLMRegistry>, std::string>> build_llm_registry(
    std::optional<vq_core::config::Value> llm_providers);

// The same over the process-wide server configuration.
boost::asio::awaitable<std::expected<std::shared_ptr<LLMRegistry>, std::string>> build_llm_registry();

}  // namespace vq_core::llm
