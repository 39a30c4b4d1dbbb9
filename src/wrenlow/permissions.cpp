/*
 * Reads and writes the permission records of the control protocol. Readers walk an object's
 * members in order, act on known keys, ignore unknown ones and stop at the first failure with a
 * text from the json.h error helpers. Enums are read and written by index into their name arrays,
 * so each enum's values must follow its array's order. PermissionUpdate reads and writes single
 * updates and lists of them, SDKControlPermissionRequest reads and writes the permission request,
 * and permission_result_to_value builds the answer sent back for it.
 */
#include "wrenlow/permissions.h"

#include <set>

namespace wrenlow {
namespace {

template <class E, std::size_t N>
std::expected<E, std::string> read_enum(const Json& v, const std::array<std::string_view, N>& names) {
  auto index = read_variant(v, names);
  if (!index) return std::unexpected(index.error());
  // The name's index becomes the enumerator, which holds only while E's values run 0 through N-1
  // in array order.
  return static_cast<E>(*index);
}

template <class E, std::size_t N>
std::string_view name_of(E e, const std::array<std::string_view, N>& names) {
  // The enum value is used directly as the array index, with no range check.
  return names[static_cast<std::size_t>(e)];
}

std::expected<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<PermissionRuleValue, std::string> read_rule(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct PermissionRuleValue"));
  PermissionRuleValue rule;
  bool has_name = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "tool_name") {
      auto s = read_string(it.value());
      if (!s) return std::unexpected(s.error());
      rule.tool_name = *s;
      has_name = true;
    } else if (it.key() == "rule_content" && !it.value().is_null()) {
      auto s = read_string(it.value());
      if (!s) return std::unexpected(s.error());
      rule.rule_content = *s;
    }
  }
  // tool_name is the one required member of a rule.
  if (!has_name) return std::unexpected(missing_field("tool_name"));
  return rule;
}

}  // namespace

std::string_view to_string(PermissionMode mode) { return name_of(mode, kPermissionModeNames); }

std::expected<PermissionUpdate, std::string> PermissionUpdate::from_value(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct PermissionUpdate"));
  PermissionUpdate u;
  bool has_type = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    // type is read before the null check, so a null type fails as an invalid type instead of
    // counting as absent.
    if (key == "type") {
      auto t = read_enum<PermissionUpdateType>(value, kPermissionUpdateTypeNames);
      if (!t) return std::unexpected(t.error());
      u.type = *t;
      has_type = true;
      continue;
    }
    if (value.is_null()) continue;  // an optional member given as null is absent
    if (key == "rules") {
      if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
      std::vector<PermissionRuleValue> rules;
      for (const Json& r : value) {
        auto rule = read_rule(r);
        if (!rule) return std::unexpected(rule.error());
        rules.push_back(std::move(*rule));
      }
      u.rules = std::move(rules);
    } else if (key == "behavior") {
      auto b = read_enum<PermissionBehavior>(value, kPermissionBehaviorNames);
      if (!b) return std::unexpected(b.error());
      u.behavior = *b;
    } else if (key == "mode") {
      auto m = read_enum<PermissionMode>(value, kPermissionModeNames);
      if (!m) return std::unexpected(m.error());
      u.mode = *m;
    } else if (key == "directories") {
      if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
      std::vector<std::string> dirs;
      for (const Json& d : value) {
        auto s = read_string(d);
        if (!s) return std::unexpected(s.error());
        dirs.push_back(*s);
      }
      u.directories = std::move(dirs);
    } else if (key == "destination") {
      auto d = read_enum<PermissionUpdateDestination>(value, kPermissionUpdateDestinationNames);
      if (!d) return std::unexpected(d.error());
      u.destination = *d;
    }
  }
  // Without a type the update fails even when every other member read correctly.
  if (!has_type) return std::unexpected(missing_field("type"));
  return u;
}

Json PermissionUpdate::to_value() const {
  Json out = Json::object();
  out["type"] = name_of(type, kPermissionUpdateTypeNames);
  if (rules) {
    Json list = Json::array();
    for (const auto& r : *rules) {
      Json rule = Json::object();
      rule["tool_name"] = r.tool_name;
      // Each rule always has both keys, with rule_content null when unset.
      rule["rule_content"] = r.rule_content ? Json(*r.rule_content) : Json(nullptr);
      list.push_back(std::move(rule));
    }
    out["rules"] = std::move(list);
  }
  if (behavior) out["behavior"] = name_of(*behavior, kPermissionBehaviorNames);
  if (mode) out["mode"] = name_of(*mode, kPermissionModeNames);
  if (directories) out["directories"] = *directories;
  if (destination) out["destination"] = name_of(*destination, kPermissionUpdateDestinationNames);
  return out;
}

Json PermissionUpdate::write_list(const std::vector<PermissionUpdate>& updates) {
  Json list = Json::array();
  for (const auto& u : updates) list.push_back(u.to_value());
  return list;
}

std::expected<std::vector<PermissionUpdate>, std::string> PermissionUpdate::read_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<PermissionUpdate> out;
  for (const Json& e : v) {
    auto u = from_value(e);
    // One bad element fails the whole list.
    if (!u) return std::unexpected(u.error());
    out.push_back(std::move(*u));
  }
  return out;
}

std::expected<SDKControlPermissionRequest, std::string> SDKControlPermissionRequest::from_value(
    const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct SDKControlPermissionRequest"));
  SDKControlPermissionRequest r;
  std::set<std::string_view> seen;
  // Each field accepts two spellings; giving both is a duplicate.
  auto canonical = [](const std::string& key) -> std::string_view {
    if (key == "toolName") return "tool_name";
    if (key == "permissionSuggestions") return "permission_suggestions";
    if (key == "blockedPath") return "blocked_path";
    return key;
  };
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string_view key = canonical(it.key());
    const Json& value = it.value();
    // Keys outside the five fields are skipped before the duplicate check, so repeated unknown
    // keys never fail.
    if (key != "subtype" && key != "tool_name" && key != "input" && key != "permission_suggestions" &&
        key != "blocked_path")
      continue;
    // A key is marked seen even when its value is null, so a null spelling plus the other spelling
    // still counts as a duplicate.
    if (!seen.insert(key).second) return std::unexpected(duplicate_field(key));
    if (key == "input") {
      // Any value, null included, is taken as the input and counts as present.
      r.input = value;
      continue;
    }
    if (key == "permission_suggestions" || key == "blocked_path") {
      if (value.is_null()) continue;
      if (key == "permission_suggestions") {
        auto list = PermissionUpdate::read_list(value);
        if (!list) return std::unexpected(list.error());
        r.permission_suggestions = std::move(*list);
      } else {
        auto s = read_string(value);
        if (!s) return std::unexpected(s.error());
        r.blocked_path = *s;
      }
      continue;
    }
    auto s = read_string(value);
    if (!s) return std::unexpected(s.error());
    (key == "subtype" ? r.subtype : r.tool_name) = *s;
  }
  // The required members are checked only after every member has been read, so a duplicate or type
  // error is reported first.
  for (std::string_view required : {"subtype", "tool_name", "input"})
    if (!seen.contains(required)) return std::unexpected(missing_field(required));
  return r;
}

// Writes only the snake_case spellings, whichever spelling was read.
Json SDKControlPermissionRequest::to_value() const {
  Json out = Json::object();
  out["subtype"] = subtype;
  out["tool_name"] = tool_name;
  out["input"] = input;
  if (permission_suggestions) out["permission_suggestions"] = PermissionUpdate::write_list(*permission_suggestions);
  if (blocked_path) out["blocked_path"] = *blocked_path;
  return out;
}

Json permission_result_to_value(const PermissionResult& result, const Json& request_input) {
  Json out = Json::object();
  // A deny writes message only when it is non-empty and interrupt only when it is true.
  if (const auto* deny = std::get_if<PermissionResultDeny>(&result)) {
    out["behavior"] = "deny";
    if (!deny->message.empty()) out["message"] = deny->message;
    if (deny->interrupt) out["interrupt"] = true;
    return out;
  }
  const auto& allow = std::get<PermissionResultAllow>(result);
  out["behavior"] = "allow";
  // updatedInput is always present: the callback's replacement input, or else the request's own
  // input echoed back.
  out["updatedInput"] = allow.updated_input ? *allow.updated_input : request_input;
  if (allow.updated_permissions)
    out["updatedPermissions"] = PermissionUpdate::write_list(*allow.updated_permissions);
  return out;
}

}  // namespace wrenlow
