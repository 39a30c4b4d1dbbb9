#pragma once
// context7: library ids by name and documentation of one library, from the
// Context7 documentation service over MCP. The MCP client is made and
// initialised on the first call that succeeds, then shared by later calls.
#include "core/tools/tool.h"
#include "tools/mcp/client.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace vq_tools::mcp {

using vq_core::tools::CancelFlag;
using vq_core::tools::ToolOutcome;

class Context7Tool : public vq_core::tools::Tool {
 public:
  // `server_url` is the service's MCP endpoint; `access_key` goes in the
  // CONTEXT7_API_KEY header.
  Context7Tool(std::string server_url, std::string access_key);
  ~Context7Tool() override;
  std::string name() const override { return "context7"; }
  std::string description() const override;
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

  struct Cell;

 private:
  boost::asio::awaitable<std::expected<std::shared_ptr<McpClient>, McpError>> client() const;

  std::string server_url_;
  std::string access_key_;
  std::shared_ptr<Cell> cell_;
};

// The library entries of a resolve-library-id answer.
Json parse_libraries(const Json& result);

}  // namespace vq_tools::mcp
