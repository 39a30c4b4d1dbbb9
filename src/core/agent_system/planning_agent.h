#pragma once
// The built-in planning agent ("TovrinAgent"): it takes the user's message,
// plans with the model, runs the requested tools in the background, feeds
// their results back and ends the turn. `make_planning_agent` gives what
// `AutoSystem::create` needs to run it.
#include <memory>

#include "core/agent_system/autosystem.h"
#include "core/llm/registry.h"
#include "core/planners/planner.h"
#include "core/tools/registry.h"

namespace vq_core::agent_system {

struct PlanningAgentServices {
  std::shared_ptr<planners::LLMBasedPlanner> planner;
  std::shared_ptr<tools::ToolRegistry> tool_registry;
  std::shared_ptr<llm::LLMRegistry> llm_registry;
};

// `parts.executor` defaults to a fresh executor over the tool registry, and
// `parts.compactor` to the planner's prompter and the two registries;
// `parts.config.use_native_tool_calls` is taken from the planner.
PlanningAgentSetup make_planning_agent(AgentEntityParts parts, PlanningAgentServices services);

}  // namespace vq_core::agent_system
