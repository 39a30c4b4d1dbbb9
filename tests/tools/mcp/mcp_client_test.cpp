/*
 * Drives McpClient against a scripted HTTP gateway that answers with queued replies in order and
 * records every request it receives. The first test runs the handshake and then one tool call. It
 * checks the three requests' bodies, their Accept and custom headers, and how the session id is
 * echoed. The second test gives each queued reply to a fresh client through send_request and
 * checks either the compact JSON result or the exact error message. It ends with a client whose
 * send fails outright.
 */
#include "tools/mcp/client.h"

#include "support/run_async.h"
#include "support/scripted_gateway.h"

#include <gtest/gtest.h>

using vq_infra::json::Json;
using vq_test::GatewayReply;
using vq_tools::mcp::McpClient;

namespace {

// Wraps one SSE body in a raw event-stream reply. The optional headers then replace whatever
// headers raw_sse set, which is how the handshake test attaches Mcp-Session-Id to the first
// answer.
GatewayReply event_stream(const std::string& text, std::vector<std::pair<std::string, std::string>> headers = {}) {
  GatewayReply reply = GatewayReply::raw_sse({text});
  reply.headers = std::move(headers);
  return reply;
}

// Every client here is named "docs", posts to the gateway's /mcp path and carries X-Key: k1, which
// the handshake test expects on the wire. The result of create is dereferenced unchecked.
std::shared_ptr<McpClient> client_for(const vq_test::ScriptedGateway& server) {
  return *McpClient::create("docs", server.base_url() + "/mcp", {{"X-Key", "k1"}});
}

}  // namespace

TEST(McpClient, HandshakeAnnouncesItselfAndEchoesTheSession) {
  vq_test::ScriptedGateway server;
  // The stream opens with a notification that has no id, so the client must pass over it and take
  // the id-1 message as the initialize answer. The session id arrives only as a response header.
  server.enqueue(event_stream(
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2024-11-05\"}}\n\n",
      {{"Mcp-Session-Id", "sess-9"}}));
  // A 202 with an empty body answers the notifications/initialized post, which gets no JSON-RPC
  // reply.
  GatewayReply accepted = GatewayReply::json(202, "");
  server.enqueue(accepted);
  server.enqueue(GatewayReply::json(200, R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"hi"}]}})"));
  auto client = client_for(server);
  auto init = vq_test::run_async(client->initialize());
  ASSERT_TRUE(init) << init.error().message << ": " << init.error().cause;
  // The notification used no id, so this call goes out as id 2 and matches the third queued reply.
  auto result = vq_test::run_async(client->call_tool("echo", Json{{"message", "hi"}}));
  ASSERT_TRUE(result) << result.error().message << ": " << result.error().cause;
  EXPECT_EQ((*result)["content"][0]["text"], "hi");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/mcp");
  EXPECT_EQ(requests[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(requests[0].header("X-Key"), "k1");
  // The first request has no session yet. Both later requests must echo the "sess-9" the server
  // returned.
  EXPECT_FALSE(requests[0].header("Mcp-Session-Id"));
  EXPECT_EQ(requests[0].body,
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
            R"("capabilities":{"roots":{"listChanged":false},"sampling":{}},"clientInfo":{"name":"vq-tessary-asio",)"
            R"("version":"0.1.0"}}})");
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "sess-9");
  EXPECT_EQ(requests[2].body,
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}})");
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "sess-9");
}

TEST(McpClient, ReadsEachAnswerFormOrSaysWhyNot) {
  // A case expects success exactly when message is empty. A null result is still a result, and
  // result wins when error is also present. A reply whose id is null or 7 does not match the fresh
  // client's id 1. An error code of 4294967296, an empty body and a bare SSE message are all
  // refused as unparsable. A non-200 status reports its code, reason phrase and body.
  struct Case {
    GatewayReply reply;
    std::string result;   // compact JSON on success
    std::string message;  // the error otherwise
  } cases[] = {
      {GatewayReply::json(200, R"({"jsonrpc":"2.0","id":1,"result":null})"), "null", ""},
      {GatewayReply::json(200, R"({"jsonrpc":"2.0","id":1,"result":{"a":1},"error":{"code":1,"message":"m"}})"),
       R"({"a":1})", ""},
      {GatewayReply::json(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: nope"}})"),
       "", "MCP error -32602: Unknown tool: nope"},
      {GatewayReply::json(200, R"({"jsonrpc":"2.0","id":null,"result":1})"), "", "Failed to parse JSON-RPC response"},
      {GatewayReply::json(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":4294967296,"message":"m"}})"), "",
       "Failed to parse JSON-RPC response"},
      {GatewayReply::json(200, ""), "", "Failed to parse JSON-RPC response"},
      {event_stream("data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":1}\n\n"), "", "Failed to parse JSON-RPC response"},
      {GatewayReply::json(404, "not found"), "", "HTTP error 404 Not Found: not found"},
  };
  vq_test::ScriptedGateway server;
  for (const Case& c : cases) {
    server.enqueue(c.reply);
    auto client = client_for(server);  // a fresh client: its first id is 1
    const std::string method = "tools/call";
    auto result = vq_test::run_async(client->send_request(method, Json::object()));
    if (c.message.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(vq_infra::json::to_string(*result), c.result);
    } else {
      ASSERT_FALSE(result) << c.message;
      EXPECT_EQ(result.error().message, c.message);
    }
  }
  // Nothing is expected to answer on port 1 of the loopback address, so the HTTP send itself fails
  // and no response is parsed.
  auto client = *McpClient::create("gone", "http://127.0.0.1:1/mcp", {});
  const std::string method = "initialize";
  auto result = vq_test::run_async(client->send_request(method, Json::object()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Failed to send HTTP request");
}
