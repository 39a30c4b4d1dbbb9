// The planning agent's assembly and its start: history, conversation row,
// inbox and main loop.
#include "core/agent_system/planning_agent.h"

#include <boost/asio/co_spawn.hpp>

#include "core/agent_system/planning_agent_entity.h"
#include "infra/log/log.h"

namespace vq_core::agent_system {
namespace {

namespace asio = boost::asio;

// Compaction asks the planner's own prompter how big the next prompt is.
class PlannerPromptSource final : public CompactionPrompter {
 public:
  // Holds the planner's prompter, shared with the planner.
  explicit PlannerPromptSource(std::shared_ptr<const planners::Prompter> prompter) : prompter_(std::move(prompter)) {}

  asio::awaitable<std::expected<CompactionPrompt, CompactionPromptError>> build_prompt(
      const conversation::ConversationMemory& memory, std::vector<std::string> tool_names, std::string strategy,
      std::optional<Json> request_context) override {
    // The memory outlives this call; the prompter only reads it while it runs.
    std::shared_ptr<const conversation::ConversationMemory> borrowed(std::shared_ptr<void>(), &memory);
    auto built = co_await prompter_->build_prompt(std::move(borrowed), std::move(tool_names), std::move(strategy),
                                                  std::move(request_context));
    // Any build failure becomes a compaction error carrying the message with its causes; the flag
    // is set only for `SystemPromptTooLarge`.
    if (!built)
      co_return std::unexpected(CompactionPromptError{
          built.error().with_causes(), built.error().kind == planners::PlanError::Kind::SystemPromptTooLarge});
    CompactionPrompt prompt;
    prompt.system_prompt = built->system_text();
    prompt.messages = std::move(built->messages);
    prompt.suggested_model = std::move(built->suggested_model);
    // Extra entries are moved over one by one, replacing any key already present in
    // `prompt.extra`.
    for (auto& [key, value] : built->extra) prompt.extra[key] = std::move(value);
    co_return prompt;
  }

 private:
  std::shared_ptr<const planners::Prompter> prompter_;
};

// Takes its handle by value, so the task's frame keeps the agent alive for as long as the loop
// runs.
asio::awaitable<void> main_loop_task(PlanningAgent agent) {
  VQ_INFO(kEntityTarget, "AgentEntity {} started event loop", agent.entity().name());
  co_await agent.run();
  VQ_INFO(kEntityTarget, "AgentEntity {} event loop exited", agent.entity().name());
}

}  // namespace

PlanningAgentSetup make_planning_agent(AgentEntityParts parts, PlanningAgentServices services) {
  // A fresh executor is built only when none was given and a tool registry exists; otherwise
  // `parts.executor` stays as it was, possibly null.
  if (!parts.executor && services.tool_registry)
    parts.executor = std::make_shared<tools::ToolExecutor>(*services.tool_registry);
  if (services.planner) {
    // The planner's setting always overrides the one in `parts.config`. The compactor's prompter
    // is filled in only when the caller supplied none.
    parts.config.use_native_tool_calls = services.planner->use_native_tool_calls();
    if (!parts.compactor.prompter)
      parts.compactor.prompter = std::make_shared<PlannerPromptSource>(services.planner->default_prompter());
  }
  if (!parts.compactor.tool_registry) parts.compactor.tool_registry = services.tool_registry;
  if (!parts.compactor.llm_registry) parts.compactor.llm_registry = services.llm_registry;
  // `services` is moved only after the planner has been read from it above. Every agent built by
  // `start` shares this one state.
  auto state = std::make_shared<PlanningState>(std::move(services));
  PlanningAgentSetup setup;
  setup.parts = std::move(parts);
  // The closure holds its own reference to the state. Each call wraps the entity it is given and
  // always reports success.
  setup.start = [state](AgentEntity entity) -> asio::awaitable<std::expected<void, std::string>> {
    PlanningAgent agent(std::move(entity), state);
    co_await agent.start();
    co_return std::expected<void, std::string>{};
  };
  return setup;
}

std::string PlanningAgent::chat_id_or(const char* none) const {
  return entity_.config().chat_id.value_or(none);
}

asio::awaitable<void> PlanningAgent::start() const {
  auto& shared = entity_.state();
  if (shared.is_running.load()) {
    VQ_WARN(kEntityTarget, "AgentEntity {} already running", entity_.name());
    co_return;
  }
  VQ_INFO(kEntityTarget, "AgentEntity.start() BEGIN: chat_id={}", chat_id_or("none"));
  if (const auto& mem = memory()) {
    VQ_INFO(kEntityTarget, "Loading conversation history: chat_id={}", mem->chat_id());
    auto loaded = co_await mem->load_history();
    // A failed load is only logged; the agent then starts with whatever the memory holds.
    if (!loaded)
      VQ_WARN(kEntityTarget, "Failed to load conversation history: {}, continuing with empty history",
              loaded.error().message);
    const std::size_t count = mem->size();
    VQ_INFO(kEntityTarget, "Conversation history loaded: chat_id={}, message_count={}", mem->chat_id(), count);
    // An empty history, including one left empty by a failed load, marks the conversation as
    // created.
    if (count == 0) {
      VQ_INFO(kEntityTarget, "No history found, marking conversation as created: chat_id={}", mem->chat_id());
      co_await mem->mark_conversation_created();
    }
    auto messages = co_await mem->get_messages(-1);
    VQ_INFO(kEntityTarget, "Loaded messages preview: {} total", messages.size());
    for (std::size_t i = 0; i < messages.size() && i < 3; ++i) {
      const Json& m = messages[i];
      // Yields an empty string when the message is not an object or the field is missing or not a
      // string; an empty role is logged as "unknown".
      auto text = [&m](const char* key) -> std::string {
        auto it = m.is_object() ? m.find(key) : m.end();
        return m.is_object() && it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      std::string role = text("role");
      VQ_INFO(kEntityTarget, "  Message {}: role={}, content_preview={}...", i, role.empty() ? "unknown" : role,
              cut_bytes(text("content"), 50));
    }
  }
  {
    // The inbox is stored before `is_running` is set and before the loop is spawned, so the loop
    // already finds it in place.
    auto inbox = entity_.queue()->subscribe(entity_.name());
    std::lock_guard lock(state_->mutex);
    state_->inbox = std::move(inbox);
  }
  shared.is_running.store(true);
  // The loop gets its own handle and runs on the queue's executor as a task of its group; the
  // returned handle is stored under the mutex.
  auto loop = entity_.queue()->tasks().spawn(entity_.queue()->executor(), main_loop_task(clone_handle()));
  {
    std::lock_guard lock(state_->mutex);
    state_->task_handle = std::move(loop);
  }
  VQ_INFO(kEntityTarget, "AgentEntity {} started successfully", entity_.name());
}

}  // namespace vq_core::agent_system
