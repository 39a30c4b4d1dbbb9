/*
 * Tests Context7Tool, which sends JSON-RPC requests over HTTP to an MCP server to resolve library
 * names and query their documentation. A ScriptedGateway answers each request with the next queued
 * reply and records the requests, so each test queues the handshake replies and tool-call answers
 * in the order the tool sends its requests. After a successful handshake the tool keeps one
 * session across calls; after a failed one the next call starts a new handshake; and a call
 * aborted during the handshake must leave the next call free to proceed.
 */
#include "tools/mcp/context7.h"

#include "core/tools/executor.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"
#include "tools/web/registration.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <thread>

using vq_core::tools::Json;
using vq_core::tools::ToolExecutor;
using vq_core::tools::ToolRegistry;
using vq_core::tools::ToolResult;
using vq_test::GatewayReply;

namespace {

// Wraps a result in a JSON-RPC 2.0 reply with the given id, sent with HTTP 200.
GatewayReply answer(int id, const Json& result) {
  return GatewayReply::json(200, Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump());
}

// An MCP tool result holding a single text item.
Json text_result(const std::string& text) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
}

struct Context7 : ::testing::Test {
  vq_test::ScriptedGateway server;
  // The executor is built after server, which is declared first, so server.base_url() is ready
  // when the tool is registered.
  ToolExecutor ex = [this] {
    ToolRegistry r;
    r.register_tool(std::make_shared<vq_tools::mcp::Context7Tool>(server.base_url() + "/mcp", "ctx7sk-key"));
    return ToolExecutor(std::move(r));
  }();
  // The handshake takes two requests: the first is answered with id 1, the second with an empty
  // 202.
  void handshake() {
    server.enqueue(answer(1, Json{{"protocolVersion", "2024-11-05"}}));
    server.enqueue(GatewayReply::json(202, ""));
  }
  ToolResult run(Json params) { return vq_test::run_async(ex.execute("call-1", "context7", std::move(params))); }
};

}  // namespace

TEST_F(Context7, ResolvesLibrariesThenQueriesDocsOverOneSession) {
  handshake();
  // The second block's "- Title:- Title: React" line still yields React as its name; blocks are
  // split on the dashed lines.
  server.enqueue(answer(2, text_result("Available Libraries:\n----------\n- Title: Next.js\n- Context7-compatible library "
                                       "ID: /vercel/next.js\n- Code Snippets: 3000\n----------\n- Title:- Title: "
                                       "React\n- Context7-compatible library ID: /facebook/react\n")));
  auto r = run({{"action", "resolve_library"}, {"library_name", "next"}, {"query", "routing"}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  // The second library's block has no snippet count, so its entry has no snippets key.
  EXPECT_EQ(vq_infra::json::to_string(*r.result),
            R"({"action":"resolve_library","library_name":"next","query":"routing","libraries":[{"name":"Next.js",)"
            R"("id":"/vercel/next.js","snippets":"3000"},{"name":"React","id":"/facebook/react"}],"count":2})");
  EXPECT_EQ(r.display_to_user, "✅ [context7] Found 2 libraries matching 'next': Next.js, React");

  server.enqueue(answer(3, Json{{"content", Json::array()}}));
  r = run({{"action", "query_docs"}, {"library_id", "/vercel/next.js"}, {"query", "routing"}, {"max_results", 5}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ((*r.result)["count"], 0);
  EXPECT_EQ(r.display_to_user, "✅ [context7] Found 0 documentation results for query 'routing' in /vercel/next.js");

  const auto requests = server.requests();
  // Two handshake requests plus one request per call; the call ids go on from 2 to 3 within the
  // same session.
  ASSERT_EQ(requests.size(), 4u);  // one handshake for both calls
  EXPECT_EQ(requests[0].header("CONTEXT7_API_KEY"), "ctx7sk-key");
  EXPECT_EQ(requests[2].body,
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"resolve-library-id",)"
            R"("arguments":{"query":"routing","libraryName":"next"}}})");
  EXPECT_EQ(requests[3].body,
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"query-docs",)"
            R"("arguments":{"query":"routing","libraryId":"/vercel/next.js","maxResults":5}}})");
}

TEST_F(Context7, AFailedHandshakeIsTriedAgainByTheNextCall) {
  // The handshake's first request gets a 404, so no session is set up and the call fails with the
  // HTTP error.
  server.enqueue(GatewayReply::json(404, "no such endpoint"));
  auto r = run({{"action", "query_docs"}, {"library_id", "/a/b"}, {"query", "q"}});
  EXPECT_EQ(r.error, "Failed to initialize Context7 connection: HTTP error 404 Not Found: no such endpoint");
  EXPECT_EQ(r.display_to_user, "❌ [context7] Connection failed: HTTP error 404 Not Found: no such endpoint");

  handshake();
  server.enqueue(answer(2, text_result("The docs.")));
  // max_results 2.5 is not a whole number, so it is left out of the request.
  r = run({{"action", "query_docs"}, {"library_id", "/a/b"}, {"query", "q"}, {"max_results", 2.5}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(vq_infra::json::to_string((*r.result)["documentation"]), R"([{"content":"The docs.","type":"documentation"}])");
  EXPECT_FALSE(Json::parse(server.requests().back().body)["params"]["arguments"].contains("maxResults"));

  // This call reuses the session from the previous call, so its id is 3 and no handshake reply is
  // queued.
  server.enqueue(GatewayReply::json(200, R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"bad"}})"));
  r = run({{"action", "resolve_library"}, {"library_name", "x"}, {"query", "q"}});
  EXPECT_EQ(r.error, "Failed to resolve library: MCP error -32602: bad");
  const vq_tools::mcp::Context7Tool tool("http://127.0.0.1:9/mcp", "k");
  // An unknown action and a query_docs without library_id fail validation; empty strings still
  // pass.
  EXPECT_FALSE(tool.validate({{"action", "other"}, {"query", "q"}}));
  EXPECT_FALSE(tool.validate({{"action", "query_docs"}, {"query", "q"}}));
  EXPECT_TRUE(tool.validate({{"action", "resolve_library"}, {"library_name", ""}, {"query", ""}}));
}

// A call ended while it waits for the handshake (its agent cancelled, its
// session ended) must not keep the client's lock: the next call gets its own
// handshake instead of waiting for ever.
TEST_F(Context7, ACallEndedDuringTheHandshakeLeavesTheNextCallFree) {
  GatewayReply slow = answer(1, Json{{"protocolVersion", "2024-11-05"}});
  // The two-second delay keeps the handshake open long enough for the test to abort the call in
  // the middle of it.
  slow.delay_before_headers = std::chrono::seconds(2);
  server.enqueue(slow);
  const Json params = {{"action", "query_docs"}, {"library_id", "/a/b"}, {"query", "q"}};
  {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::jthread loop([&] { io.run(); });
    auto task = ex.spawn(io.get_executor(), "call-0", "context7", params);
    // Polls for up to five seconds until the handshake request arrives.
    for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.requests().size(), 1u) << "the handshake is under way";
    task->abort();
    for (int i = 0; i < 500 && !task->is_settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(task->is_settled());
    // Dropping the work guard lets io.run return once the aborted task is done, so the jthread can
    // join at the end of the block.
    work.reset();
  }
  handshake();
  server.enqueue(answer(2, text_result("The docs.")));
  // Bounded, so a lock left held fails the test instead of hanging it.
  auto outcome = vq_test::run_async([&]() -> boost::asio::awaitable<std::optional<ToolResult>> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, std::chrono::seconds(20));
    // The || races the call against the 20-second timer; index 0 means the call finished first.
    auto first = co_await (ex.execute("call-1", "context7", params) || limit.async_wait(boost::asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return std::nullopt;
  }());
  ASSERT_TRUE(outcome) << "the next call waited for a lock nobody holds";
  EXPECT_TRUE(outcome->success) << outcome->error.value_or("");
}

TEST(Context7Parsing, ReadsLibraryBlocks) {
  std::string five;
  for (int i = 0; i < 5; ++i) five += "----------\n- Title: L" + std::to_string(i) + "\n";
  struct Case {
    Json result;
    std::size_t count;
    std::string first;
  } cases[] = {
      {text_result(five), 5, R"({"name":"L0"})"},
      {text_result("- Description: no title\n- Benchmark Score: 9"), 1, R"({"description":"no title","score":"9"})"},
      {Json{{"content", Json::array({Json{{"type", "text"}, {"text", ""}}, Json{{"type", "text"}, {"text", "- Title: X"}}})}},
       0, ""},
      {Json{{"content", "not a list"}}, 0, ""},
  };
  // A block with no title still counts, with description and score fields; an empty first text
  // item yields no libraries even though the second holds a title, and content that is not an
  // array yields none.
  for (const Case& c : cases) {
    const Json libraries = vq_tools::mcp::parse_libraries(c.result);
    EXPECT_EQ(libraries.size(), c.count) << c.result.dump();
    if (c.count) {
      EXPECT_EQ(vq_infra::json::to_string(libraries[0]), c.first);
    }
  }
}

TEST(Context7Registration, NeedsItsAddressAndKey) {
  for (const bool configured : {false, true}) {
    // ScopedEnv puts the variables back when each loop pass ends.
    vq_test::ScopedEnv env;
    env.set("CONTEXT7_ACCESS_KEY", "k");
    if (configured) {
      env.set("CONTEXT7_MCP_URL", "http://127.0.0.1:9/mcp");
    } else {
      env.unset("CONTEXT7_MCP_URL");
    }
    ToolRegistry registry;
    vq_tools::web::register_search_tools(registry);
    // The key alone is not enough: context7 is registered only when the URL is set too.
    EXPECT_EQ(registry.get("context7") != nullptr, configured);
  }
}
