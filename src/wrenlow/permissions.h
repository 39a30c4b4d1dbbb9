#pragma once
// The permission vocabulary of the control protocol: modes, rule behaviours,
// update kinds and destinations, permission updates, the can_use_tool request
// payload, the permission callback and the wire form of its verdict.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wrenlow/json.h"

namespace wrenlow {

enum class PermissionMode { Default, AcceptEdits, Plan, BypassPermissions };
enum class PermissionBehavior { Allow, Deny, Ask };
enum class PermissionUpdateType { AddRules, ReplaceRules, RemoveRules, SetMode, AddDirectories, RemoveDirectories };
enum class PermissionUpdateDestination { UserSettings, ProjectSettings, LocalSettings, Session };

inline constexpr std::array<std::string_view, 4> kPermissionModeNames{"default", "acceptEdits", "plan",
                                                                      "bypassPermissions"};
inline constexpr std::array<std::string_view, 3> kPermissionBehaviorNames{"allow", "deny", "ask"};
inline constexpr std::array<std::string_view, 6> kPermissionUpdateTypeNames{
    "addRules", "replaceRules", "removeRules", "setMode", "addDirectories", "removeDirectories"};
inline constexpr std::array<std::string_view, 4> kPermissionUpdateDestinationNames{
    "userSettings", "projectSettings", "localSettings", "session"};

std::string_view to_string(PermissionMode mode);

struct PermissionRuleValue {
  std::string tool_name;
  std::optional<std::string> rule_content;
};

struct PermissionUpdate {
  PermissionUpdateType type = PermissionUpdateType::AddRules;
  std::optional<std::vector<PermissionRuleValue>> rules;
  std::optional<PermissionBehavior> behavior;
  std::optional<PermissionMode> mode;
  std::optional<std::vector<std::string>> directories;
  std::optional<PermissionUpdateDestination> destination;

  static std::expected<PermissionUpdate, std::string> from_value(const Json& value);
  Json to_value() const;
  static Json write_list(const std::vector<PermissionUpdate>& updates);
  static std::expected<std::vector<PermissionUpdate>, std::string> read_list(const Json& value);
};

// The "request" payload of a can_use_tool control request.
struct SDKControlPermissionRequest {
  std::string subtype;
  std::string tool_name;
  Json input;
  std::optional<std::vector<PermissionUpdate>> permission_suggestions;
  std::optional<std::string> blocked_path;

  static std::expected<SDKControlPermissionRequest, std::string> from_value(const Json& value);
  Json to_value() const;
};

struct ToolPermissionContext {
  std::vector<PermissionUpdate> suggestions;
  std::optional<Json> signal;  // always empty here
};

struct PermissionResultAllow {
  std::optional<Json> updated_input;
  std::optional<std::vector<PermissionUpdate>> updated_permissions;
};
struct PermissionResultDeny {
  std::string message;
  bool interrupt = false;
};
using PermissionResult = std::variant<PermissionResultAllow, PermissionResultDeny>;

// The verdict's wire form; `request_input` answers an allow without a new input.
Json permission_result_to_value(const PermissionResult& result, const Json& request_input);

// The permission callback. Calls may come from any worker thread.
class CanUseTool {
 public:
  virtual ~CanUseTool() = default;
  virtual boost::asio::awaitable<PermissionResult> can_use_tool(const std::string& tool_name,
                                                                const Json& input,
                                                                const ToolPermissionContext& context) = 0;
};

}  // namespace wrenlow
