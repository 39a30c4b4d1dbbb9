#pragma once
// A client for remote MCP servers over streamable HTTP: JSON-RPC 2.0, one
// POST per request, the answer read either as one JSON document or as the
// matching message of an event stream. After the handshake it announces
// itself with notifications/initialized and echoes the server's session id.
#include "infra/http_client/http_client.h"
#include "infra/json/json.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vq_tools::mcp {

using vq_infra::json::Json;

// A message with, beneath it, what caused it (may be empty).
struct McpError {
  std::string message;
  std::string cause;
};

class McpClient {
 public:
  static std::expected<std::shared_ptr<McpClient>, McpError> create(std::string server_name, std::string server_url,
                                                                    std::map<std::string, std::string> headers);

  boost::asio::awaitable<std::expected<void, McpError>> initialize();
  boost::asio::awaitable<std::expected<Json, McpError>> call_tool(const std::string& tool_name, const Json& arguments);
  // The answer's result for one request.
  boost::asio::awaitable<std::expected<Json, McpError>> send_request(const std::string& method, const Json& params);

 private:
  McpClient(std::string name, std::string url, std::map<std::string, std::string> headers,
            std::shared_ptr<vq_infra::http_client::HttpClient> client)
      : server_name_(std::move(name)), server_url_(std::move(url)), headers_(std::move(headers)), client_(std::move(client)) {}
  vq_infra::http_client::Request post(const Json& body) const;
  boost::asio::awaitable<std::expected<void, McpError>> notify(const std::string& method);

  std::string server_name_;
  std::string server_url_;
  std::map<std::string, std::string> headers_;
  std::shared_ptr<vq_infra::http_client::HttpClient> client_;
  std::atomic<std::int64_t> next_id_{1};
  mutable std::mutex mutex_;
  std::optional<std::string> session_id_;  // guarded by mutex_
};

// The JSON-RPC answer with `id` in a body: the document itself, or the
// "data:" payload of the event that carries it.
std::expected<Json, std::string> find_answer(const std::string& body, bool event_stream, std::int64_t id);

}  // namespace vq_tools::mcp
