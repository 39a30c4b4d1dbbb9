/*
 * Decides each tool request of one turn and keeps a process-wide record of refusals per scope. A
 * tool is allowed only if the same scope refused it in the turn before. Otherwise it is refused
 * and recorded, so the next turn's callback will allow it once.
 */
#include "core/agent_system/claude_permission.h"

#include "infra/log/log.h"

namespace vq_core::agent_system {
namespace {
constexpr const char* kTarget = "vq_core::agent_system::claude_agent_entity";
}

DeniedTools& DeniedTools::global() {
  static DeniedTools registry;
  return registry;
}

std::set<std::string> DeniedTools::take(const PermissionScope& scope) {
  std::lock_guard lock(mutex_);
  // Extracting removes the entry, so a refusal is consumed by exactly one later callback and then
  // forgotten.
  auto node = denied_.extract(scope);
  return node ? std::move(node.mapped()) : std::set<std::string>{};
}

void DeniedTools::record(const PermissionScope& scope, const std::string& tool) {
  std::lock_guard lock(mutex_);
  denied_[scope].insert(tool);
}

ClaudePermissionCallback::ClaudePermissionCallback(PermissionScope scope, bool plan_only, DeniedTools& registry)
    : scope_(std::move(scope)), plan_only_(plan_only), registry_(&registry), denied_last_turn_(registry.take(scope_)) {}

PermissionDecision ClaudePermissionCallback::can_use_tool(const std::string& tool_name) {
  if (tool_name == "EnterPlanMode") {
    VQ_INFO(kTarget, "can_use_tool: allowing EnterPlanMode");
    return {true, {}};
  }
  if (tool_name == "ExitPlanMode") {
    if (plan_only_) {
      VQ_INFO(kTarget, "can_use_tool: denying ExitPlanMode (explicit plan mode)");
      return {false, std::string(kPlanOnlyRefusal)};
    }
    VQ_INFO(kTarget, "can_use_tool: allowing ExitPlanMode");
    return {true, {}};
  }
  {
    std::lock_guard lock(mutex_);
    // Erasing means a second use of the same tool in this turn is refused again and recorded
    // afresh.
    if (denied_last_turn_.erase(tool_name) > 0) {
      VQ_INFO(kTarget, "can_use_tool: allowing {} (denied last turn in chat {}, user continued)", tool_name,
              scope_.chat_id);
      return {true, {}};
    }
  }
  registry_->record(scope_, tool_name);
  VQ_INFO(kTarget, "can_use_tool: denying {} (first use in chat {}, asking user)", tool_name, scope_.chat_id);
  return {false, std::string(kFirstUseRefusal)};
}

}  // namespace vq_core::agent_system
