/*
 * Registers the web tools whose environment settings are present. Baidu and Tavily search share
 * one HTTP client that is created only when at least one of them is fully configured. Context7 is
 * registered on its own after them.
 */
#include "tools/web/registration.h"

#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "tools/utils/paths.h"
#include "tools/mcp/context7.h"
#include "tools/web/baidu_search.h"
#include "tools/web/web_search.h"

#include <chrono>
#include <cstdlib>
#include <optional>

namespace vq_tools::web {
namespace {

constexpr const char* kTarget = "vq_tools::web";
// Both services answer within a minute or not at all.
constexpr auto kSearchTimeout = std::chrono::seconds(60);

// A setting that is set and not empty.
std::optional<std::string> setting(const char* name) {
  const char* v = vq_infra::process::env_setting(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

static void register_searches(vq_core::tools::ToolRegistry& registry) {
  const auto baidu_base = setting("BAIDU_QIANFAN_API_BASE");
  const auto baidu_key = setting("BAIDU_QIANFAN_API_KEY");
  const auto tavily_base = setting("TAVILY_API_BASE");
  const auto tavily_key = setting("TAVILY_API_KEY");
  // When neither pair is complete, the function returns before any HTTP client is made, and
  // nothing is logged for the two search tools.
  if (!(baidu_base && baidu_key) && !(tavily_base && tavily_key)) return;
  // Both search tools share this one client, and every request is limited to 60 seconds in total.
  auto client = vq_infra::http_client::HttpClient::create({.total_timeout = kSearchTimeout});
  if (!client) {
    // With no client, neither search tool is registered. register_search_tools still goes on to
    // context7.
    VQ_WARN(kTarget, "Failed to create HTTP client: {}", client.error().message);
    return;
  }
  // Trailing slashes are removed so that each tool's path suffix joins with exactly one slash.
  if (baidu_base && baidu_key)
    registry.register_tool(std::make_shared<BaiduSearchTool>(utils::without_trailing_slashes(*baidu_base), *baidu_key, *client));
  else
    VQ_INFO(kTarget, "baidu_search not registered (BAIDU_QIANFAN_API_BASE or BAIDU_QIANFAN_API_KEY not set)");
  if (tavily_base && tavily_key)
    registry.register_tool(std::make_shared<WebSearchTool>(utils::without_trailing_slashes(*tavily_base), *tavily_key, *client));
  else
    VQ_INFO(kTarget, "web_search not registered (TAVILY_API_BASE or TAVILY_API_KEY not set)");
}

void register_search_tools(vq_core::tools::ToolRegistry& registry) {
  register_searches(registry);
  const auto context7_url = setting("CONTEXT7_MCP_URL");
  const auto context7_key = setting("CONTEXT7_ACCESS_KEY");
  if (!context7_url || !context7_key) {
    VQ_INFO(kTarget, "context7 not registered (CONTEXT7_MCP_URL or CONTEXT7_ACCESS_KEY not set)");
    return;
  }
  // The Context7 URL is passed as given, without removing trailing slashes.
  registry.register_tool(std::make_shared<vq_tools::mcp::Context7Tool>(*context7_url, *context7_key));
  VQ_INFO(kTarget, "Initialized Context7 tool");
}

}  // namespace vq_tools::web
