#pragma once
// In-process tool servers: tools that run inside this process and that Claude
// Code reaches through mcp_message control requests (JSON-RPC 2.0).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wrenlow/errors.h"
#include "wrenlow/json.h"

namespace wrenlow {

namespace sdk_mcp {
struct TextContent {
  std::string text;
};
struct ImageContent {
  std::string data;
  std::string mime_type;
};
using ToolResultContent = std::variant<TextContent, ImageContent>;
}  // namespace sdk_mcp

struct SdkMcpToolResult {
  std::vector<sdk_mcp::ToolResultContent> content;
  std::optional<bool> is_error;
};

class SdkMcpToolHandler {
 public:
  virtual ~SdkMcpToolHandler() = default;
  virtual boost::asio::awaitable<std::expected<SdkMcpToolResult, SdkError>> call(Json arguments) = 0;
};

struct ToolInputSchema {
  std::string type = "object";
  std::map<std::string, Json> properties;
  std::optional<std::vector<std::string>> required;

  Json to_value() const;
};

struct SdkMcpTool {
  std::string name;
  std::string description;
  ToolInputSchema input_schema;
  std::shared_ptr<SdkMcpToolHandler> handler;
};

// Any in-process server object; the control reader serves only SdkMcpServers.
class SdkServerObject {
 public:
  virtual ~SdkServerObject() = default;
};

class SdkMcpServer : public SdkServerObject {
 public:
  SdkMcpServer(std::string name, std::string version, std::vector<SdkMcpTool> tools = {})
      : name_(std::move(name)), version_(std::move(version)), tools_(std::move(tools)) {}

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const std::vector<SdkMcpTool>& tools() const { return tools_; }
  void add_tool(SdkMcpTool tool) { tools_.push_back(std::move(tool)); }

  // Answers one JSON-RPC message, or fails with the server's error.
  boost::asio::awaitable<std::expected<Json, SdkError>> handle_message(Json message) const;

 private:
  std::string name_;
  std::string version_;
  std::vector<SdkMcpTool> tools_;
};

}  // namespace wrenlow
