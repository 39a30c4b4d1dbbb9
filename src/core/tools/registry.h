#pragma once
// The tool set of one agent request. A registry value is a handle: copies
// share the same tables. Each table has its own lock, held only for one
// short step (never across a suspension) and never two at a time.
#include "core/tools/tool.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vq_core::tools {

struct ToolUsageStats {
  std::string name;
  std::uint32_t usage_count = 0;
  double success_rate = 0.0;
  double average_execution_time = 0.0;
  std::chrono::system_clock::time_point last_used;
};

class ToolRegistry {
 public:
  ToolRegistry();

  // Adds the tool under its name, or replaces the tool in place (the entry
  // keeps its position and its statistics).
  void register_tool(std::shared_ptr<const Tool> tool,
                     std::optional<std::map<std::string, Json>> metadata = std::nullopt);
  std::shared_ptr<const Tool> get(const std::string& name) const;
  std::vector<std::string> list_names() const;
  // Enabled tools in registration order, limited to `filter` unless it is empty.
  std::vector<ToolDefinition> get_definitions(const std::vector<std::string>& filter = {}) const;
  void update_stats(const std::string& name, const ToolResult& result);
  std::optional<ToolUsageStats> stats(const std::string& name) const;

 private:
  struct ToolTable {
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::shared_ptr<const Tool>>> entries;  // guarded by mutex
  };
  struct MetadataTable {
    mutable std::mutex mutex;
    std::map<std::string, std::map<std::string, Json>> entries;  // guarded by mutex
  };
  // A tool's figures are kept from its first call on: most of a session's
  // tools never run, and a held session would keep a node for each.
  struct StatsTable {
    mutable std::mutex mutex;
    // What an unused tool reports as its last use.
    std::chrono::system_clock::time_point created = std::chrono::system_clock::now();
    std::map<std::string, ToolUsageStats> entries;  // guarded by mutex
  };
  std::shared_ptr<ToolTable> tools_;
  std::shared_ptr<MetadataTable> metadata_;
  std::shared_ptr<StatsTable> stats_;
};

// The usage guide for the named tools, in the given order; unknown names are skipped.
std::string build_tools_section(const ToolRegistry& registry, const std::vector<std::string>& names);
std::string format_tool_usage_guide(const std::vector<ToolDefinition>& definitions);

}  // namespace vq_core::tools
