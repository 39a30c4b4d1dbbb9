#pragma once
// The part of the planning agent that depends on the kind of agent: the
// system prompt, the model to budget for, the tools offered, the prompt of
// one planning cycle within the model's input limit, and reading the answer.
// Prompters are shared and read-only; every operation may run on any task.
#include "core/conversation/memory.h"
#include "core/llm/registry.h"
#include "core/planners/agent_config.h"
#include "core/planners/decision.h"
#include "core/tools/registry.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_core::planners {

// The model used when neither the request nor the prompter names one.
inline constexpr const char* kDefaultPlanningModel = "claude-sonnet-4";

struct PromptingContext {
  // Held for the whole turn, while the answer streams in: every context
  // whose prompt reads the same shares this one copy.
  std::shared_ptr<const std::string> system_prompt;
  std::vector<Json> messages;  // {"role", "content", ...} objects, oldest first
  std::string strategy = "balanced";
  std::optional<std::string> suggested_model;
  std::map<std::string, Json> extra;  // "metadata": token counts and prompter facts

  // An unsigned number of extra["metadata"][key]; 0 when any part is missing.
  std::uint64_t metadata_count(const std::string& key) const;
  // The system prompt's text; empty when none was set.
  const std::string& system_text() const;
};

class Prompter {
 public:
  virtual ~Prompter() = default;

  virtual const AgentClientConfig& context() const = 0;
  virtual const tools::ToolRegistry& tool_registry() const = 0;
  virtual const llm::LLMRegistry& llm_registry() const = 0;
  // The type name recorded in the prompt's metadata.
  virtual std::string_view type_name() const = 0;

  // The request's "agent_config"."preferred_llm_model" when it is a
  // non-empty string, else the default planning model.
  virtual std::string select_model(const std::optional<Json>& request_context) const;
  virtual std::uint64_t max_input_tokens(std::string_view model) const;
  // Tokens of the system message made of `text`; counted once per distinct
  // text for the life of the process.
  virtual std::uint64_t count_system_prompt_tokens(std::string_view text) const;

  virtual boost::asio::awaitable<std::string> build_system_prompt(std::vector<std::string> tools,
                                                                  std::string strategy) const = 0;
  // The system prompt and as much history as the model's input limit leaves
  // room for. A system prompt that fills the whole limit is an error of kind
  // SystemPromptTooLarge: no shorter history could make room.
  virtual boost::asio::awaitable<std::expected<PromptingContext, PlanError>> build_prompt(
      std::shared_ptr<const conversation::ConversationMemory> memory, std::vector<std::string> tools,
      std::string strategy, std::optional<Json> request_context) const;
  // The newest history within `token_budget` tokens, oldest first, with the
  // tokens it holds; a budget of 0 gives no history.
  virtual boost::asio::awaitable<std::expected<conversation::MessageWindow, PlanError>> get_conversation_messages(
      std::shared_ptr<const conversation::ConversationMemory> memory, std::uint64_t token_budget) const;

  virtual std::expected<PlanningDecision, PlanError> parse_response(std::string_view response) const;
  virtual PlanningDecision extract_display(PlanningDecision decision) const;

  virtual std::optional<std::string> suggested_model() const { return std::nullopt; }
  virtual boost::asio::awaitable<std::vector<tools::ToolDefinition>> get_tool_definitions(
      std::vector<std::string> tools) const;
  virtual boost::asio::awaitable<std::string> tools_section(std::vector<std::string> tools) const;
  virtual std::string response_format() const;
  virtual std::string response_guidelines() const;
  virtual std::optional<std::string> structure_prompt() const { return std::nullopt; }

 protected:
  // The model build_prompt budgets for.
  virtual std::string budget_model(const std::optional<Json>& request_context) const {
    return select_model(request_context);
  }
};

// The prompter of every agent type but the coding agent's.
class DefaultAgentPrompter final : public Prompter {
 public:
  DefaultAgentPrompter(AgentClientConfig context, tools::ToolRegistry tool_registry,
                       std::shared_ptr<const llm::LLMRegistry> llm_registry);

  const AgentClientConfig& context() const override { return context_; }
  const tools::ToolRegistry& tool_registry() const override { return tool_registry_; }
  const llm::LLMRegistry& llm_registry() const override { return *llm_registry_; }
  std::string_view type_name() const override { return "vq_core::planners::prompter::DefaultAgentPrompter"; }
  boost::asio::awaitable<std::string> build_system_prompt(std::vector<std::string> tools,
                                                          std::string strategy) const override;

 private:
  AgentClientConfig context_;
  tools::ToolRegistry tool_registry_;
  std::shared_ptr<const llm::LLMRegistry> llm_registry_;
};

// The budget the memory is asked for: the count itself between 1 and
// 2147483646, else -1 (no limit); callers never pass 0.
std::int32_t memory_token_limit(std::uint64_t budget);

}  // namespace vq_core::planners
