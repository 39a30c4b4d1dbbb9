/*
 * Parses hook JSON into typed records and serializes the answers of hook callbacks back to JSON.
 * HookInput::from_value validates an input in several steps. It looks up the event's member table
 * in event_fields, merges that table with four common members and checks each given value with
 * check_type. It then rejects inputs that lack a required member and copies only the known event
 * members into `fields`. SDKHookCallbackRequest accepts both snake_case and camelCase keys. The
 * to_value functions write only the optional members that are set. Error texts come from the
 * shared invalid_type, missing_field and duplicate_field helpers.
 */
#include "wrenlow/hooks.h"

#include <set>

namespace wrenlow {
namespace {

// Value accepts any JSON, null included; ValueList checks only that the value is an array, not
// what its elements are.
enum class FieldType { Text, Bool, Value, ValueList };
struct Field {
  std::string_view key;
  FieldType type;
  // A required member must appear, or from_value fails with missing_field naming it.
  bool required;
};

// The members of each event record after the four common ones, in order.
const std::vector<Field>& event_fields(HookEvent event) {
  using F = FieldType;
  // Rows are indexed by HookEvent's underlying value, so their order must match the enum:
  // PreToolUse is row 0 and PermissionRequest is row 9. A new event needs a row at the same
  // position. The keys are views of string literals, so they outlive every call.
  static const std::vector<Field> tables[] = {
      {{"tool_name", F::Text, true}, {"tool_input", F::Value, true}, {"tool_use_id", F::Text, true}},
      {{"tool_name", F::Text, true},
       {"tool_input", F::Value, true},
       {"tool_response", F::Value, true},
       {"tool_use_id", F::Text, true}},
      {{"tool_name", F::Text, true},
       {"tool_input", F::Value, true},
       {"tool_use_id", F::Text, true},
       {"error", F::Text, true},
       {"is_interrupt", F::Bool, false}},
      {{"prompt", F::Text, true}},
      {{"stop_hook_active", F::Bool, true}},
      {{"stop_hook_active", F::Bool, true},
       {"agent_id", F::Text, true},
       {"agent_transcript_path", F::Text, true},
       {"agent_type", F::Text, true}},
      {{"trigger", F::Text, true}, {"custom_instructions", F::Text, false}},
      {{"message", F::Text, true}, {"title", F::Text, false}, {"notification_type", F::Text, true}},
      {{"agent_id", F::Text, true}, {"agent_type", F::Text, true}},
      {{"tool_name", F::Text, true},
       {"tool_input", F::Value, true},
       {"permission_suggestions", F::ValueList, false}},
  };
  // There is no bounds check: the event must be a valid enumerator, which read_hook_event
  // guarantees.
  return tables[static_cast<std::size_t>(event)];
}

// Gives the error text when v has the wrong JSON type, or nullopt when it matches.
std::optional<std::string> check_type(const Json& v, FieldType type) {
  switch (type) {
    case FieldType::Text:
      if (!v.is_string()) return invalid_type(v, "a string");
      break;
    case FieldType::Bool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      break;
    case FieldType::ValueList:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      break;
    case FieldType::Value: break;
  }
  return std::nullopt;
}

}  // namespace

std::expected<HookEvent, std::string> read_hook_event(const Json& value) {
  // The index is cast straight to HookEvent, so kHookEventNames must list the names in enum order.
  auto index = read_variant(value, kHookEventNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<HookEvent>(*index);
}

std::string_view to_string(HookEvent event) { return kHookEventNames[static_cast<std::size_t>(event)]; }

std::expected<HookInput, std::string> HookInput::from_value(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum HookInput"));
  const Json* tag = member(v, "hook_event_name");
  if (!tag) return std::unexpected(missing_field("hook_event_name"));
  auto event = read_hook_event(*tag);
  if (!event) return std::unexpected(event.error());

  HookInput input;
  input.event = *event;
  const auto& fields = event_fields(*event);
  static const std::vector<Field> common = {{"session_id", FieldType::Text, true},
                                            {"transcript_path", FieldType::Text, true},
                                            {"cwd", FieldType::Text, true},
                                            {"permission_mode", FieldType::Text, false}};
  // Keys view the table literals and values point into v. Everything is copied into `input` before
  // returning, so no pointer escapes.
  std::map<std::string_view, const Json*> given;
  // The common members are searched before the event's own table.
  auto find_field = [&](const std::string& key) -> const Field* {
    for (const auto* table : {&common, &fields})
      for (const auto& f : *table)
        if (f.key == key) return &f;
    return nullptr;
  };
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Field* f = find_field(it.key());
    if (!f) continue;  // unknown keys, the tag included, are skipped
    const Json& value = it.value();
    // For an optional member, null counts as absent. For a required Value member, null counts as
    // given and is stored. A null required Text or Bool member falls through to check_type and
    // fails. Example: a PreToolUse "tool_input": null is accepted, and a Notification "title":
    // null is dropped.
    if (value.is_null() && (!f->required || f->type == FieldType::Value)) {
      if (f->required) given[f->key] = &value;
      continue;
    }
    if (auto err = check_type(value, f->type)) return std::unexpected(*err);
    given[f->key] = &value;
  }
  // This runs after the scan, so the error names the first missing member in table order, with the
  // common members first.
  for (const auto* table : {&common, &fields})
    for (const auto& f : *table)
      if (f.required && !given.contains(f.key)) return std::unexpected(missing_field(f.key));

  // These lookups cannot miss, because the check above returned for any absent required common
  // member. A present permission_mode is always a string, because a null one was skipped.
  input.session_id = given["session_id"]->get<std::string>();
  input.transcript_path = given["transcript_path"]->get<std::string>();
  input.cwd = given["cwd"]->get<std::string>();
  if (auto it = given.find("permission_mode"); it != given.end())
    input.permission_mode = it->second->get<std::string>();
  // Only members of the event table are copied, so the common members and unknown keys never
  // appear in `fields`.
  for (const auto& f : fields)
    if (auto it = given.find(f.key); it != given.end()) input.fields[std::string(f.key)] = *it->second;
  return input;
}

// The camelCase aliases are renamed before the duplicate check, so an object holding both
// callbackId and callback_id fails with duplicate_field. Keys other than the four known ones are
// ignored.
std::expected<SDKHookCallbackRequest, std::string> SDKHookCallbackRequest::from_value(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct SDKHookCallbackRequest"));
  SDKHookCallbackRequest r;
  std::set<std::string_view> seen;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string_view key = it.key();
    if (key == "callbackId") key = "callback_id";
    if (key == "toolUseId") key = "tool_use_id";
    if (key != "subtype" && key != "callback_id" && key != "input" && key != "tool_use_id") continue;
    if (!seen.insert(key).second) return std::unexpected(duplicate_field(key));
    const Json& value = it.value();
    if (key == "input") {
      // `input` takes any JSON value, null included, but it must be present.
      r.input = value;
    } else if (key == "tool_use_id") {
      // A null tool_use_id is marked as seen but leaves the optional empty.
      if (value.is_null()) continue;
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      r.tool_use_id = value.get<std::string>();
    } else {
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      (key == "subtype" ? r.subtype : r.callback_id) = value.get<std::string>();
    }
  }
  // Only tool_use_id may be missing.
  for (std::string_view required : {"subtype", "callback_id", "input"})
    if (!seen.contains(required)) return std::unexpected(missing_field(required));
  return r;
}

// The output always uses snake_case keys, so camelCase input comes back in snake_case. tool_use_id
// is written only when it is set.
Json SDKHookCallbackRequest::to_value() const {
  Json out = Json::object();
  out["subtype"] = subtype;
  out["callback_id"] = callback_id;
  out["input"] = input;
  if (tool_use_id) out["tool_use_id"] = *tool_use_id;
  return out;
}

// Members are gated by hook_event_name. PermissionRequest writes only hookEventName and decision,
// even when decision is null, and returns before additional_context. The three permission members
// are written only for PreToolUse, and updatedMCPToolOutput only for PostToolUse. Example: "Stop"
// with additional_context "x" gives {"hookEventName":"Stop","additionalContext":"x"}.
Json HookSpecificOutput::to_value() const {
  Json out = Json::object();
  out["hookEventName"] = hook_event_name;
  if (hook_event_name == "PermissionRequest") {
    out["decision"] = decision;
    return out;
  }
  if (hook_event_name == "PreToolUse") {
    if (permission_decision) out["permissionDecision"] = *permission_decision;
    if (permission_decision_reason) out["permissionDecisionReason"] = *permission_decision_reason;
    if (updated_input) out["updatedInput"] = *updated_input;
  }
  if (additional_context) out["additionalContext"] = *additional_context;
  if (hook_event_name == "PostToolUse" && updated_mcp_tool_output)
    out["updatedMCPToolOutput"] = *updated_mcp_tool_output;
  return out;
}

// The async form writes `async`, which defaults to true, plus asyncTimeout when set. The sync form
// writes only the members that are set, and continue_ becomes the "continue" key. No branch here
// returns an error.
std::expected<Json, SdkError> hook_output_to_value(const HookJSONOutput& output) {
  Json out = Json::object();
  if (const auto* a = std::get_if<AsyncHookJSONOutput>(&output)) {
    out["async"] = a->async;
    if (a->async_timeout) out["asyncTimeout"] = *a->async_timeout;
    return out;
  }
  // The async case has already returned, so this std::get always finds the sync alternative.
  const auto& s = std::get<SyncHookJSONOutput>(output);
  if (s.continue_) out["continue"] = *s.continue_;
  if (s.suppress_output) out["suppressOutput"] = *s.suppress_output;
  if (s.stop_reason) out["stopReason"] = *s.stop_reason;
  if (s.decision) out["decision"] = *s.decision;
  if (s.system_message) out["systemMessage"] = *s.system_message;
  if (s.reason) out["reason"] = *s.reason;
  if (s.hook_specific_output) out["hookSpecificOutput"] = s.hook_specific_output->to_value();
  return out;
}

}  // namespace wrenlow
