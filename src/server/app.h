#pragma once
// Application assembly: builds the long-lived services and the route table.
#include "server/http/router.h"
#include "server/services/shared.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace vq_core::llm {
class LLMRegistry;
}
namespace vq_core::conversation {
class ConversationService;
}

namespace vq_server {

// Shared by the root router and the agent, LLM-log, LLM, gateway,
// cross-project and skill routes.
struct AppState {
  std::shared_ptr<vq_core::llm::LLMRegistry> llm_registry;
  // Absent when the conversation database could not be opened.
  std::shared_ptr<vq_core::conversation::ConversationService> conversation_service;
};

struct TerminalManager;  // the terminal routes' registry of sessions

struct BuiltApp {
  http::Router router;
  std::shared_ptr<TerminalManager> terminal_manager;
  // Local mode only: starts the trigger system's background tasks with the bound port.
  std::function<void(std::uint16_t)> port_callback;
  // Called once when shutdown begins: ends the agent profile downloads, and
  // in local mode stops the trigger loops.
  std::function<void()> shutdown_callback;
};

// Ends the process with a message when something it cannot run without fails.
asio::awaitable<BuiltApp> build_app();

// The state of the project routers, from the environment.
ProjectPathState project_path_state_from_env();

// "~" alone or followed by "/" or "\" becomes the user's home folder.
std::filesystem::path expand_home(const std::string& path);

}  // namespace vq_server
