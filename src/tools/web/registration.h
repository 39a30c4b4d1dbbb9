#pragma once
// Which web tools a tool set gets: each needs its service's address and key
// from the environment and is left out without them.
#include "core/tools/registry.h"

namespace vq_tools::web {

// baidu_search (BAIDU_QIANFAN_API_BASE, BAIDU_QIANFAN_API_KEY), then
// web_search (TAVILY_API_BASE, TAVILY_API_KEY), then context7
// (CONTEXT7_MCP_URL, CONTEXT7_ACCESS_KEY).
void register_search_tools(vq_core::tools::ToolRegistry& registry);

}  // namespace vq_tools::web
