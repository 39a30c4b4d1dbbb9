/*
 * Reads an agent request into AgentClientConfig. from_message walks message, data, context_info
 * and agent_config, and fails with a fixed message when any of them is absent. It then fills ids
 * from top-level fields, the profile from agent_config, and turn and thinking limits from
 * agent_config's additionalParams. The small readers (member, text, flag, count, count32) return
 * none for a non-object parent, a missing key or a wrong type, so a badly typed value falls back
 * to its default instead of failing. Leftover agent_config keys, extra_data and context_info are
 * copied into maps for later lookup by key.
 */
#include "core/planners/agent_config.h"

#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "infra/log/log.h"

namespace vq_core::planners {
namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kTarget = "vq_core::types::agent_config";

// Keys of the agent configuration that are fields of their own, never metadata.
constexpr std::array<std::string_view, 9> kProfileKeys = {
    "name", "role", "expertise", "workspace", "agent_type", "max_conversation_items",
    "status_update_for_debug_plan", "status_update_for_debug_tools", "additionalParams"};

// Reads from an already-copied map; a non-string value counts as absent.
std::optional<std::string> text_of(const std::map<std::string, Json>& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

// A non-object parent (null, array, number) yields null, so a lookup one level below a missing or
// malformed object fails in the same way as a missing key.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

std::optional<bool> flag(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}

// A non-negative integer that fits 64 bits.
std::optional<std::uint64_t> count(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  // Unsigned JSON numbers are taken as they are; signed ones only when non-negative. Floats such
  // as 5.0 and values such as -3 give none, and the caller's default applies.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Values above the 32-bit range saturate.
std::optional<std::uint32_t> count32(const Json& object, const char* key) {
  auto v = count(object, key);
  if (!v) return std::nullopt;
  // For example, 5000000000 becomes 4294967295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::uint32_t>::max()));
}

// A random UUID in its 36-character hyphenated form; uuid_hex drops the four hyphens, leaving 32
// hex digits.
std::string uuid_text() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

std::string uuid_hex() {
  std::string s = uuid_text();
  std::erase(s, '-');
  return s;
}

// A relative workspace is resolved against the current directory, so "proj" run from /srv becomes
// /srv/proj; if the current directory cannot be read, it is joined to "." and stays relative.
std::filesystem::path absolute_workspace(const std::string& text) {
  std::filesystem::path p(text);
  if (p.is_absolute()) return p;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return (ec ? std::filesystem::path(".") : cwd) / p;
}

// Renders the value for the log line as Some(<compact JSON>) or None.
std::string debug_optional(const Json* v) {
  return v ? "Some(" + v->dump() + ")" : std::string("None");
}

}  // namespace

std::expected<AgentClientConfig, std::string> AgentClientConfig::from_message(const Json& message) {
  const Json* data = member(message, "data");
  if (!data) return std::unexpected(std::string("Missing 'data' field"));
  const Json* extra = member(*data, "extra_data");
  const Json* context_info = member(*data, "context_info");
  if (!context_info) return std::unexpected(std::string("Missing 'context_info' field"));
  const Json* agent_config = member(*context_info, "agent_config");
  if (!agent_config || !agent_config->is_object())
    return std::unexpected(std::string("Missing or invalid 'agent_config' field"));

  AgentClientConfig c;
  c.agent_id = text(message, "agent_id").value_or("");
  // A missing or non-string agent_id is replaced by "agent_" plus 32 hex digits, overwriting the
  // empty value set just above.
  if (!text(message, "agent_id")) c.agent_id = "agent_" + uuid_hex();
  auto agent_type = text(message, "agent_type");
  if (!agent_type) return std::unexpected(std::string("Missing 'agent_type' field"));
  c.agent_type = *agent_type;
  c.org_id = text(message, "org_id").value_or("org_demo");
  c.human_user_id = text(message, "human_user_id").value_or("user_demo");
  if (auto s = text(message, "session_id"))
    c.session_id = *s;
  else
    c.session_id = uuid_text();
  c.chat_id = text(message, "chat_id");
  c.app_id = text(message, "app_id");
  c.restart_before_session = text(message, "restart_before_session");
  const Json& ac = *agent_config;
  c.workspace = absolute_workspace(text(ac, "workspace").value_or("/tmp"));
  c.name = text(ac, "name").value_or("Agent");
  c.role = text(ac, "role").value_or("Assistant");
  c.expertise = text(ac, "expertise").value_or("General");
  c.max_conversation_items = count(ac, "max_conversation_items").value_or(50);
  c.status_update_for_debug_plan = flag(ac, "status_update_for_debug_plan").value_or(false);
  c.status_update_for_debug_tools = flag(ac, "status_update_for_debug_tools").value_or(false);
  const Json* params_member = member(ac, "additionalParams");
  // A copy, so the lookups below work on an object; a missing or non-object additionalParams reads
  // as empty, and every limit below takes its default.
  const Json params = params_member && params_member->is_object() ? *params_member : Json::object();
  c.agent_engine = text(message, "agent_engine").value_or("TovrinAgent");
  // Only the first of these keys that is present counts, whatever its value.
  for (auto [source, key] : {std::pair{&ac, "preferred_llm_model"}, std::pair{&ac, "preferred_model"},
                             std::pair{&params, "preferred_llm_model"}, std::pair{&params, "preferred_model"}}) {
    if (!member(*source, key)) continue;
    // A present but non-string value still ends the search: preferred_llm_model set to 42 in
    // agent_config leaves preferred_model unset even when additionalParams holds a string.
    c.preferred_model = text(*source, key);
    break;
  }
  c.max_turns = count32(params, "max_turns").value_or(20);
  c.enable_thinking = flag(params, "enable_thinking").value_or(true);
  c.thinking_budget = count32(params, "thinking_budget").value_or(10000);
  c.thinking_effort = text(params, "thinking_effort");
  c.enable_post_execution = flag(params, "enable_post_execution").value_or(false);
  // The preferred-model keys are not profile keys, so they also land in additional;
  // additionalParams itself is excluded.
  for (const auto& [key, value] : ac.items())
    if (std::find(kProfileKeys.begin(), kProfileKeys.end(), key) == kProfileKeys.end()) c.additional[key] = value;
  if (extra && extra->is_object())
    for (const auto& [key, value] : extra->items()) c.extra_data[key] = value;
  // The whole context_info object is copied, including its agent_config member.
  if (context_info->is_object())
    for (const auto& [key, value] : context_info->items()) c.context_info[key] = value;
  // Only the presence of these three keys is logged; none of them is parsed here.
  VQ_INFO(kTarget, "AgentClientConfig::from_message - execution_mode={}, project_type={}, has_template_metadata={}",
          debug_optional(member(ac, "execution_mode")), debug_optional(member(ac, "project_type")),
          member(ac, "template_metadata") != nullptr);
  return c;
}

std::optional<std::string> AgentClientConfig::additional_text(const std::string& key) const {
  return text_of(additional, key);
}

std::optional<std::string> AgentClientConfig::extra_text(const std::string& key) const {
  return text_of(extra_data, key);
}

}  // namespace vq_core::planners
