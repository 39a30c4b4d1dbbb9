/*
 * Speaks JSON-RPC 2.0 to an MCP server over HTTP. create builds the client with a 30-second total
 * timeout, and initialize must run first: it sends the handshake request, then the initialized
 * notification. Every request goes through send_request. It numbers the request, builds the POST
 * with post, checks the HTTP status, stores any session id the server returns, then passes the
 * body to find_answer and read_answer. The session id is the one piece of state that concurrent
 * calls share, and it is read and written under mutex_.
 */
#include "tools/mcp/client.h"

#include "infra/log/log.h"

#include <fmt/format.h>

#include <limits>
#include <sstream>

namespace vq_tools::mcp {

namespace {

namespace http = vq_infra::http_client;
constexpr const char* kTarget = "vq_tools::mcp";

// An unsigned integer counts only when it is at most INT64_MAX, so an id of 2^63 is rejected.
bool is_int64(const Json& v) { return v.is_number_integer() && (!v.is_number_unsigned() || v.get<std::uint64_t>() <= INT64_MAX); }

// Reads the success or the error shape; anything else is unreadable.
std::expected<Json, McpError> read_answer(const Json& answer) {
  const auto unreadable = [](std::string why) {
    return std::unexpected(McpError{"Failed to parse JSON-RPC response", std::move(why)});
  };
  // Both a string jsonrpc and an int64 id are required before anything else is examined; the id's
  // value is not compared here.
  if (!answer.is_object() || !answer.contains("jsonrpc") || !answer["jsonrpc"].is_string() || !answer.contains("id") ||
      !is_int64(answer["id"]))
    return unreadable("not a JSON-RPC answer");
  // A result takes precedence over an error when both are present, and any JSON value, null
  // included, is accepted as the result.
  if (answer.contains("result")) return answer["result"];
  if (!answer.contains("error")) return unreadable("neither result nor error");
  const Json& error = answer["error"];
  if (!error.is_object() || !error.contains("code") || !error["code"].is_number_integer() ||
      !error.contains("message") || !error["message"].is_string())
    return unreadable("malformed error object");
  const auto code = error["code"].get<std::int64_t>();
  // The error code must fit in 32 bits; a larger code makes the answer unreadable rather than a
  // server error.
  if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max())
    return unreadable("error code out of range");
  const std::string message = error["message"].get<std::string>();
  VQ_ERROR(kTarget, "MCP error: code={}, message={}", code, message);
  // A server error has no separate cause; code 5 with message "bad" gives "MCP error 5: bad".
  return std::unexpected(McpError{fmt::format("MCP error {}: {}", code, message), {}});
}

}  // namespace

std::expected<Json, std::string> find_answer(const std::string& body, bool event_stream, std::int64_t id) {
  // A plain JSON body is returned as parsed, without checking its id.
  if (!event_stream) {
    auto doc = vq_infra::json::parse(body);
    if (!doc) return std::unexpected(doc.error().message);
    return std::move(*doc);
  }
  // Events end at a blank line; their data lines join with "\n".
  std::istringstream lines(body);
  std::string line, data;
  auto take = [&]() -> std::optional<Json> {
    if (data.empty()) return std::nullopt;
    auto doc = vq_infra::json::parse(data);
    data.clear();
    // Events whose data is not JSON, is not an object or carries another id are dropped, and the
    // scan goes on.
    if (doc && doc->is_object() && doc->contains("id") && (*doc)["id"] == Json(id)) return std::move(*doc);
    return std::nullopt;
  };
  while (std::getline(lines, line)) {
    // Strips the CR of CRLF line endings so that blank separator lines are recognised.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (auto found = take()) return std::move(*found);
    } else if (line.starts_with("data:")) {
      std::string_view payload(line);
      payload.remove_prefix(5);
      if (payload.starts_with(' ')) payload.remove_prefix(1);
      if (!data.empty()) data += '\n';
      data += payload;
    }
  }
  // A final event with no trailing blank line is still considered.
  if (auto found = take()) return std::move(*found);
  return std::unexpected(std::string("no answer with id ") + std::to_string(id) + " in the event stream");
}

std::expected<std::shared_ptr<McpClient>, McpError> McpClient::create(std::string server_name, std::string server_url,
                                                                      std::map<std::string, std::string> headers) {
  VQ_INFO(kTarget, "Creating MCP HTTP client for server: {} at {}", server_name, server_url);
  auto client = http::HttpClient::create({.total_timeout = std::chrono::seconds(30)});
  if (!client) return std::unexpected(McpError{"Failed to create HTTP client", client.error().message});
  // The constructor is private, so the shared_ptr is built from new rather than make_shared.
  return std::shared_ptr<McpClient>(
      new McpClient(std::move(server_name), std::move(server_url), std::move(headers), std::move(*client)));
}

http::Request McpClient::post(const Json& body) const {
  http::Request request;
  request.url = server_url_;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  {
    // The lock is needed because send_request in another call may store a new session id at the
    // same moment.
    std::lock_guard lock(mutex_);
    if (session_id_) request.headers.emplace_back("Mcp-Session-Id", *session_id_);
  }
  for (const auto& [name, value] : headers_) request.headers.emplace_back(name, value);
  request.body = vq_infra::json::to_string(body);
  return request;
}

boost::asio::awaitable<std::expected<Json, McpError>> McpClient::send_request(const std::string& method,
                                                                              const Json& params) {
  VQ_DEBUG(kTarget, "Sending MCP request: method={}, params={}", method, vq_infra::json::to_string(params));
  // The atomic increment gives each request on this client a distinct id, starting at 1, which
  // find_answer uses to pick the matching event.
  const std::int64_t id = next_id_++;
  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = id;
  body["method"] = method;
  body["params"] = params;
  auto request = post(body);
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return std::unexpected(McpError{"Failed to send HTTP request", response.error().message});
  auto text = co_await response->read_all();
  const long status = response->status();
  // The status is checked before the body's read error, so an HTTP failure is reported with
  // whatever body text could be read.
  if (status < 200 || status > 299) {
    const std::string message =
        fmt::format("HTTP error {} {}: {}", status, http::reason_phrase(status), text ? *text : std::string());
    VQ_ERROR(kTarget, "{}", message);
    co_return std::unexpected(McpError{message, {}});
  }
  if (!text) co_return std::unexpected(McpError{"Failed to parse JSON-RPC response", text.error().message});
  // Any successful response that carries Mcp-Session-Id replaces the stored id, which post then
  // sends on every later request and notification.
  if (auto session = response->header("Mcp-Session-Id")) {
    std::lock_guard lock(mutex_);
    session_id_ = *session;
  }
  // starts_with tolerates parameters such as a charset after the media type; a missing header
  // means the body is treated as plain JSON.
  const bool stream = response->header("Content-Type").value_or("").starts_with("text/event-stream");
  auto answer = find_answer(*text, stream, id);
  if (!answer) co_return std::unexpected(McpError{"Failed to parse JSON-RPC response", answer.error()});
  auto result = read_answer(*answer);
  if (result) VQ_DEBUG(kTarget, "MCP request successful: {}", vq_infra::json::to_string(*result));
  co_return result;
}

boost::asio::awaitable<std::expected<void, McpError>> McpClient::notify(const std::string& method) {
  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  body["method"] = method;
  auto request = post(body);
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return std::unexpected(McpError{"Failed to send HTTP request", response.error().message});
  (void)co_await response->read_all();
  const long status = response->status();
  if (status < 200 || status > 299)
    co_return std::unexpected(McpError{fmt::format("HTTP error {} {}: notification {} refused", status,
                                                   http::reason_phrase(status), method),
                                       {}});
  co_return std::expected<void, McpError>{};
}

boost::asio::awaitable<std::expected<void, McpError>> McpClient::initialize() {
  VQ_INFO(kTarget, "Initializing MCP client for server: {}", server_name_);
  Json params = Json::object();
  params["protocolVersion"] = "2024-11-05";
  params["capabilities"] = {{"roots", {{"listChanged", false}}}, {"sampling", Json::object()}};
  params["clientInfo"] = {{"name", "vq-tessary-asio"}, {"version", "0.1.0"}};
  const std::string method = "initialize";
  auto result = co_await send_request(method, params);
  if (!result) co_return std::unexpected(result.error());
  VQ_INFO(kTarget, "MCP client initialized: {}", vq_infra::json::to_string(*result));
  const std::string initialized = "notifications/initialized";
  // The client counts as initialised only when the server also accepts the notification.
  co_return co_await notify(initialized);
}

boost::asio::awaitable<std::expected<Json, McpError>> McpClient::call_tool(const std::string& tool_name,
                                                                           const Json& arguments) {
  VQ_INFO(kTarget, "Calling tool {} on server {}", tool_name, server_name_);
  VQ_DEBUG(kTarget, "Tool arguments: {}", vq_infra::json::to_string(arguments));
  Json params = Json::object();
  params["name"] = tool_name;
  params["arguments"] = arguments;
  const std::string method = "tools/call";
  auto result = co_await send_request(method, params);
  if (!result) co_return result;
  VQ_INFO(kTarget, "Tool {} executed successfully", tool_name);
  VQ_DEBUG(kTarget, "Tool result: {}", vq_infra::json::to_string(*result));
  co_return result;
}

}  // namespace vq_tools::mcp
