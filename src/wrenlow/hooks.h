#pragma once
// Hooks: the event names, the hook_callback payload, the input record of each
// event, the callbacks' answers and the registration shape.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wrenlow/errors.h"
#include "wrenlow/json.h"

namespace wrenlow {

enum class HookEvent {
  PreToolUse,
  PostToolUse,
  PostToolUseFailure,
  UserPromptSubmit,
  Stop,
  SubagentStop,
  PreCompact,
  Notification,
  SubagentStart,
  PermissionRequest,
};
inline constexpr std::array<std::string_view, 10> kHookEventNames{
    "PreToolUse", "PostToolUse", "PostToolUseFailure", "UserPromptSubmit", "Stop",
    "SubagentStop", "PreCompact", "Notification", "SubagentStart", "PermissionRequest"};

// Reads a hook event name ("invalid type" / "unknown variant" errors).
std::expected<HookEvent, std::string> read_hook_event(const Json& value);
std::string_view to_string(HookEvent event);

// One parsed hook input. `fields` holds the event record's members that were
// given (keys the record does not have are dropped), after the checks of the
// record's types and required members; the accessors read them.
struct HookInput {
  HookEvent event = HookEvent::PreToolUse;
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  std::optional<std::string> permission_mode;
  Json fields = Json::object();  // the event-specific members, in record order

  static std::expected<HookInput, std::string> from_value(const Json& value);
  // An event-specific member, or nullptr when absent.
  const Json* field(std::string_view key) const { return member(fields, key); }
};

// The "request" payload of a hook_callback control request.
struct SDKHookCallbackRequest {
  std::string subtype;
  std::string callback_id;
  Json input;
  std::optional<std::string> tool_use_id;

  static std::expected<SDKHookCallbackRequest, std::string> from_value(const Json& value);
  Json to_value() const;
};

struct HookSpecificOutput {
  // "PreToolUse", "PostToolUse", "PostToolUseFailure", "UserPromptSubmit",
  // "SessionStart", "Notification", "SubagentStart" or "PermissionRequest".
  std::string hook_event_name;
  std::optional<std::string> permission_decision;         // PreToolUse
  std::optional<std::string> permission_decision_reason;  // PreToolUse
  std::optional<Json> updated_input;                      // PreToolUse
  std::optional<std::string> additional_context;          // all but PermissionRequest
  std::optional<Json> updated_mcp_tool_output;            // PostToolUse
  Json decision;                                          // PermissionRequest, always written

  Json to_value() const;
};

struct AsyncHookJSONOutput {
  bool async = true;
  std::optional<std::uint32_t> async_timeout;
};
struct SyncHookJSONOutput {
  std::optional<bool> continue_;
  std::optional<bool> suppress_output;
  std::optional<std::string> stop_reason;
  std::optional<std::string> decision;
  std::optional<std::string> system_message;
  std::optional<std::string> reason;
  std::optional<HookSpecificOutput> hook_specific_output;
};
using HookJSONOutput = std::variant<AsyncHookJSONOutput, SyncHookJSONOutput>;

std::expected<Json, SdkError> hook_output_to_value(const HookJSONOutput& output);

struct HookContext {
  std::optional<Json> signal;  // always empty here
};

// A hook callback. Calls may come from any worker thread.
class HookCallback {
 public:
  virtual ~HookCallback() = default;
  virtual boost::asio::awaitable<std::expected<HookJSONOutput, SdkError>> execute(
      const HookInput& input, const std::optional<std::string>& tool_use_id,
      const HookContext& context) = 0;
};

struct HookMatcher {
  std::optional<Json> matcher;
  std::vector<std::shared_ptr<HookCallback>> callbacks;
};

using HookMap = std::map<std::string, std::vector<HookMatcher>>;

}  // namespace wrenlow
