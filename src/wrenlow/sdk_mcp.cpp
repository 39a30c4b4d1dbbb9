/*
 * Answers the JSON-RPC 2.0 messages of an in-process tool server: initialize, tools/list,
 * notifications/initialized and tools/call, with a method-not-found error object for anything
 * else. Replies start from reply(), which copies the request id, and tool results become MCP
 * content objects through content_to_value. A malformed tools/call or a failing handler comes back
 * as an SdkError rather than as a JSON-RPC error reply.
 */
#include "wrenlow/sdk_mcp.h"

#include <fmt/format.h>

namespace wrenlow {
namespace {

Json reply(const Json& id) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  return out;
}

// Only two alternatives exist, so anything that is not text is taken as an image, with its data
// and mime type copied as the handler gave them.
Json content_to_value(const sdk_mcp::ToolResultContent& c) {
  Json out = Json::object();
  if (const auto* t = std::get_if<sdk_mcp::TextContent>(&c)) {
    out["type"] = "text";
    out["text"] = t->text;
  } else {
    const auto& i = std::get<sdk_mcp::ImageContent>(c);
    out["type"] = "image";
    out["data"] = i.data;
    out["mimeType"] = i.mime_type;
  }
  return out;
}

}  // namespace

Json ToolInputSchema::to_value() const {
  Json out = Json::object();
  out["type"] = type;
  Json props = Json::object();
  // Each property schema is copied under its name; properties is always written, even when empty,
  // while required appears only when set.
  for (const auto& [k, v] : properties) props[k] = v;
  out["properties"] = std::move(props);
  if (required) out["required"] = *required;
  return out;
}

boost::asio::awaitable<std::expected<Json, SdkError>> SdkMcpServer::handle_message(Json message) const {
  auto method = string_member(message, "method");
  if (!method) co_return std::unexpected(SdkError::invalid_state("Missing method in MCP message"));
  const Json* id_member = member(message, "id");
  // A message without an id, such as a notification, is answered with a null id.
  Json id = id_member ? *id_member : Json(nullptr);

  if (*method == "initialize") {
    Json out = reply(id);
    Json result = Json::object();
    result["protocolVersion"] = "2024-11-05";
    result["capabilities"] = Json::object({{"tools", Json::object()}});
    Json info = Json::object();
    info["name"] = name_;
    info["version"] = version_;
    result["serverInfo"] = std::move(info);
    out["result"] = std::move(result);
    co_return out;
  }
  if (*method == "tools/list") {
    Json list = Json::array();
    for (const auto& tool : tools_) {
      Json entry = Json::object();
      entry["name"] = tool.name;
      entry["description"] = tool.description;
      entry["inputSchema"] = tool.input_schema.to_value();
      list.push_back(std::move(entry));
    }
    Json out = reply(id);
    out["result"] = Json::object({{"tools", std::move(list)}});
    co_return out;
  }
  // The reply to this notification has an empty result and, unlike the other replies, no id.
  if (*method == "notifications/initialized") {
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["result"] = Json::object();
    co_return out;
  }
  if (*method == "tools/call") {
    const Json* params = member(message, "params");
    if (!params) co_return std::unexpected(SdkError::invalid_state("Missing params in tools/call"));
    auto name = string_member(*params, "name");
    if (!name) co_return std::unexpected(SdkError::invalid_state("Missing tool name in tools/call"));
    const Json* args = member(*params, "arguments");
    const SdkMcpTool* tool = nullptr;
    // Lookup is linear by name and the first match wins, so with a duplicate name the later tools
    // are never reached.
    for (const auto& t : tools_)
      if (t.name == *name) {
        tool = &t;
        break;
      }
    if (!tool) co_return std::unexpected(SdkError::invalid_state("Tool not found: " + *name));
    // A named argument: GCC 12 destroys some temporaries of a co_await operand twice.
    Json arguments = args ? *args : Json::object();
    // A missing arguments member reaches the handler as an empty object; a handler failure is
    // passed up as the same SdkError.
    auto result = co_await tool->handler->call(std::move(arguments));
    if (!result) co_return std::unexpected(result.error());
    Json content = Json::array();
    for (const auto& c : result->content) content.push_back(content_to_value(c));
    Json body = Json::object();
    body["content"] = std::move(content);
    // isError is written as null, not false, when the handler left it unset.
    body["isError"] = result->is_error ? Json(*result->is_error) : Json(nullptr);
    Json out = reply(id);
    out["result"] = std::move(body);
    co_return out;
  }
  // Any other method gets a JSON-RPC error object with code -32601, for example "Method 'ping' not
  // found".
  Json out = reply(id);
  Json error = Json::object();
  error["code"] = -32601;
  error["message"] = fmt::format("Method '{}' not found", *method);
  out["error"] = std::move(error);
  co_return out;
}

}  // namespace wrenlow
