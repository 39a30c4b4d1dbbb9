/*
 * Keeps a request's tools in three separately locked, shared tables: an ordered list of name and
 * tool pairs, optional metadata per name, and usage figures per name. Registration and lookup go
 * through the tool list. update_stats and stats confirm the name with get, which releases the tool
 * lock before the stats lock is taken. get_definitions and build_tools_section turn entries into
 * ToolDefinition values, and format_tool_usage_guide renders these as prompt text with one
 * tool_block each.
 */
#include "core/tools/registry.h"

#include "infra/log/log.h"

#include <algorithm>
#include <set>

namespace vq_core::tools {
namespace {
// Log target for the registration message below.
constexpr const char* kTarget = "vq_core::tools::base";
}

// Each table is allocated once here, and copies of the registry share these pointers, so they see
// each other's registrations and figures.
ToolRegistry::ToolRegistry()
    : tools_(std::make_shared<ToolTable>()),
      metadata_(std::make_shared<MetadataTable>()),
      stats_(std::make_shared<StatsTable>()) {}

void ToolRegistry::register_tool(std::shared_ptr<const Tool> tool,
                                 std::optional<std::map<std::string, Json>> metadata) {
  // The name is read before the tool is moved into the table, because the moved-from pointer is
  // empty afterwards.
  std::string name = tool->name();
  {
    std::lock_guard lock(tools_->mutex);
    // The linear search keeps registration order: a duplicate name overwrites the tool in its
    // existing slot instead of adding a second entry.
    auto it = std::ranges::find(tools_->entries, name, [](const auto& e) { return e.first; });
    if (it != tools_->entries.end())
      it->second = std::move(tool);
    else
      tools_->entries.emplace_back(name, std::move(tool));
  }
  // Metadata is written only when given, so registering a name again without metadata keeps what
  // was stored before.
  if (metadata) {
    std::lock_guard lock(metadata_->mutex);
    metadata_->entries[name] = std::move(*metadata);
  }
  VQ_DEBUG(kTarget, "Registered tool: {}", name);
}

std::shared_ptr<const Tool> ToolRegistry::get(const std::string& name) const {
  std::lock_guard lock(tools_->mutex);
  // An unknown name falls through to nullptr.
  for (const auto& [n, tool] : tools_->entries)
    if (n == name) return tool;
  return nullptr;
}

std::vector<std::string> ToolRegistry::list_names() const {
  std::lock_guard lock(tools_->mutex);
  std::vector<std::string> names;
  for (const auto& e : tools_->entries) names.push_back(e.first);
  return names;
}

std::vector<ToolDefinition> ToolRegistry::get_definitions(const std::vector<std::string>& filter) const {
  // The filter becomes a set before the lock is taken, so the locked section is only the scan;
  // duplicate filter names collapse.
  const std::set<std::string> wanted(filter.begin(), filter.end());
  std::lock_guard lock(tools_->mutex);
  std::vector<ToolDefinition> out;
  for (const auto& [name, tool] : tools_->entries) {
    // A disabled tool is dropped even when the filter names it.
    if (!tool->is_enabled()) continue;
    if (!wanted.empty() && !wanted.contains(name)) continue;
    out.push_back(tool->definition());
  }
  return out;
}

void ToolRegistry::update_stats(const std::string& name, const ToolResult& result) {
  // Results for unregistered names are ignored.
  if (!get(name)) return;
  std::lock_guard lock(stats_->mutex);
  // The first result for a name creates an entry with zero figures and the table's creation time,
  // which the running means below then update.
  auto it = stats_->entries.try_emplace(name, ToolUsageStats{name, 0, 0.0, 0.0, stats_->created}).first;
  auto& s = it->second;
  const double n = s.usage_count;
  s.usage_count += 1;
  // Running mean: the old mean times the old count, plus the new value, over the new count.
  // Example: a rate of 0.5 after 2 calls, followed by a success, gives (0.5*2+1)/3 = 0.667.
  s.success_rate = (s.success_rate * n + (result.success ? 1.0 : 0.0)) / (n + 1);
  s.average_execution_time = (s.average_execution_time * n + result.execution_time) / (n + 1);
  s.last_used = std::chrono::system_clock::now();
}

std::optional<ToolUsageStats> ToolRegistry::stats(const std::string& name) const {
  {
    std::lock_guard lock(stats_->mutex);
    if (auto it = stats_->entries.find(name); it != stats_->entries.end()) return it->second;
  }
  // A registered tool that never ran reports zero figures, with the table's creation time as its
  // last use; an unknown name gives nothing.
  if (!get(name)) return std::nullopt;
  return ToolUsageStats{name, 0, 0.0, 0.0, stats_->created};
}

std::string build_tools_section(const ToolRegistry& registry, const std::vector<std::string>& names) {
  std::vector<ToolDefinition> definitions;
  for (const auto& name : names) {
    auto tool = registry.get(name);
    if (!tool) continue;
    // Definitions follow the order of names, not registration order, and is_enabled is not
    // consulted here.
    definitions.push_back(ToolDefinition{name, tool->description(), tool->parameters()});
  }
  return format_tool_usage_guide(definitions);
}

namespace {

// Renders one tool as a bullet line, then, when the schema has a non-empty properties object, an
// indented parameter list in schema key order. A property without a string type shows as string;
// one without a string description leaves the text after the dash empty.
std::string tool_block(const ToolDefinition& def) {
  std::string block = "- " + def.name + ": " + def.description;
  if (!def.parameters.is_object()) return block;
  auto props = def.parameters.find("properties");
  if (props == def.parameters.end() || !props->is_object() || props->empty()) return block;
  std::set<std::string> required;
  auto req = def.parameters.find("required");
  if (req != def.parameters.end() && req->is_array())
    for (const auto& e : *req)
      if (e.is_string()) required.insert(e.get<std::string>());
  block += "\n  Parameters:";
  for (auto it = props->begin(); it != props->end(); ++it) {
    const Json& p = it.value();
    std::string type = "string", desc;
    if (p.is_object()) {
      if (auto t = p.find("type"); t != p.end() && t->is_string()) type = t->get<std::string>();
      if (auto d = p.find("description"); d != p.end() && d->is_string()) desc = d->get<std::string>();
    }
    block += "\n    " + it.key() + ": " + type + (required.contains(it.key()) ? " (required)" : "") +
             " - " + desc;
  }
  // Only blocks with parameters end in a newline, so the joining newline then leaves a blank line
  // after them.
  return block + "\n";
}

}  // namespace

std::string format_tool_usage_guide(const std::vector<ToolDefinition>& definitions) {
  // An empty list gives a fixed text without the guide tags.
  if (definitions.empty())
    return "AVAILABLE TOOLS: None\n\n\U0001F6A8 CRITICAL: You have NO tools available. Do NOT attempt to "
           "use any tools.";
  std::string blocks;
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    if (i) blocks += "\n";
    blocks += tool_block(definitions[i]);
  }
  return "<tool_usage_guide>\nABSOLUTE RULE: ONLY use tools listed below. NEVER hallucinate or invent "
         "tools that are not explicitly listed.\nAVAILABLE TOOLS:\n" +
         blocks +
         "\nCRITICAL WARNING: These are the ONLY tools you can use. Do NOT attempt to use any other "
         "tools, even if they seem logical or helpful. Tool hallucination is strictly forbidden and "
         "will result in execution failures.\n</tool_usage_guide>";
}

}  // namespace vq_core::tools
