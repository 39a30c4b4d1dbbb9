#pragma once
// The Claude Code agent's tool-permission rule: entering plan mode is always
// allowed, leaving it is refused when the request asked for a plan only, and
// any other tool is refused on its first use with an instruction to ask the
// user, then allowed once in the following turn of the same conversation.
// Refusals are remembered per organisation, user and chat; a request without
// a chat id has a scope of its own and never shares another's approval.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace vq_core::agent_system {

inline constexpr std::string_view kFirstUseRefusal =
    "This tool requires explicit user authorization. Please ask the user whether they approve this action before "
    "proceeding. Do NOT retry this tool until the user responds.";
inline constexpr std::string_view kPlanOnlyRefusal =
    "You are in plan-only mode. Do not exit plan mode or execute the plan.";

struct PermissionScope {
  std::string org_id;
  std::string human_user_id;
  std::string chat_id;  // for a request without one: an id of that request alone
  auto operator<=>(const PermissionScope&) const = default;
};

// The tools refused in each scope's current turn (process-wide).
class DeniedTools {
 public:
  static DeniedTools& global();
  // Takes the scope's record out (empty when none).
  std::set<std::string> take(const PermissionScope& scope);
  void record(const PermissionScope& scope, const std::string& tool);

 private:
  std::mutex mutex_;
  std::map<PermissionScope, std::set<std::string>> denied_;  // guarded by mutex_
};

struct PermissionDecision {
  bool allow = false;
  std::string message;  // the reason handed back on a refusal
};

// The state of one turn's permission callback.
class ClaudePermissionCallback {
 public:
  // Takes the scope's refusals of the previous turn from `registry`.
  ClaudePermissionCallback(PermissionScope scope, bool plan_only, DeniedTools& registry = DeniedTools::global());

  PermissionDecision can_use_tool(const std::string& tool_name);

 private:
  PermissionScope scope_;
  bool plan_only_;
  DeniedTools* registry_;
  std::mutex mutex_;
  std::set<std::string> denied_last_turn_;  // guarded by mutex_
};

}  // namespace vq_core::agent_system
