/*
 * Tests the Tavily and Baidu search tools against a scripted gateway, the environment-driven
 * registration of both, and the deliver_result tool. Each fixture registers a single tool pointed
 * at its own stub and runs it through a ToolExecutor. Each test checks both the request the stub
 * recorded and the reshaped result. The checks cover which arguments are forwarded by type, how
 * answers are reshaped, and how an HTTP status, a body that is not JSON, a wrong field type or a
 * refused connection each come back as a failed result with its own error and display text.
 */
#include "core/tools/executor.h"
#include "infra/json/json.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"
#include "tools/delivery/deliver_result.h"
#include "tools/web/baidu_search.h"
#include "tools/web/registration.h"
#include "tools/web/web_search.h"

#include <gtest/gtest.h>

using vq_core::tools::Json;
using vq_core::tools::ToolExecutor;
using vq_core::tools::ToolRegistry;
using vq_core::tools::ToolResult;
using vq_test::GatewayReply;

namespace {

std::shared_ptr<vq_infra::http_client::HttpClient> client() {
  // Every request made through this client has a 5-second total time limit.
  return *vq_infra::http_client::HttpClient::create({.total_timeout = std::chrono::seconds(5)});
}

ToolResult run(const ToolExecutor& ex, const std::string& tool, Json params) {
  return vq_test::run_async(ex.execute("call-1", tool, std::move(params)));
}

Json sent_body(const vq_test::ScriptedGateway& stub, std::size_t i = 0) {
  // Parses the i-th recorded request body, so single fields can be checked.
  return *vq_infra::json::parse(stub.requests().at(i).body);
}

struct WebSearch : ::testing::Test {
  vq_test::ScriptedGateway stub;
  // stub is declared before ex, so it is already built when this initializer reads its base URL.
  // Swapping the two members would build the tool from a stub not yet constructed.
  ToolExecutor ex = [this] {
    ToolRegistry r;
    r.register_tool(std::make_shared<vq_tools::web::WebSearchTool>(stub.base_url(), "tvly-key", client()));
    return ToolExecutor(std::move(r));
  }();
};

}  // namespace

TEST_F(WebSearch, SendsOnlyArgumentsOfTheAnnouncedTypesAndReshapesTheAnswer) {
  stub.enqueue(GatewayReply::json(
      200, R"({"answer":"A","extra":1,"query":"q","results":[{"title":"t","url":"u","content":"c","x":2},)"
           R"({"title":"t2","url":"u2","content":"c2","score":3,"raw_content":"r"}]})"));
  // An argument is forwarded only when its type matches the schema. -3 is an integer, so it goes
  // unchanged; "yes" is not a boolean, so include_answer is dropped.
  auto r = run(ex, "web_search",
               {{"query", "q"}, {"max_results", -3}, {"search_depth", "deep"}, {"include_answer", "yes"},
                {"include_raw_content", true}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.call_id, "call-1");
  const auto req = stub.requests().at(0);
  EXPECT_EQ(req.target, "/search");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"api_key":"tvly-key","query":"q","max_results":-3,"search_depth":"deep","include_raw_content":true})");
  // The answer is reduced to answer, results and query. Unknown fields are dropped, a missing
  // score becomes 0.0 and a missing raw_content becomes null.
  EXPECT_EQ(vq_infra::json::to_string(*r.result),
            R"({"answer":"A","results":[{"title":"t","url":"u","content":"c","score":0.0,"raw_content":null},)"
            R"({"title":"t2","url":"u2","content":"c2","score":3.0,"raw_content":"r"}],"query":"q"})");
  EXPECT_EQ(r.display_to_user, "Tavily search 'q': 2 results");

  // Strings and floats for integers are left to the service's defaults.
  stub.enqueue(GatewayReply::json(200, R"({"answer":null})"));
  // The string "5" is dropped, while the empty query is still sent.
  r = run(ex, "web_search", {{"query", ""}, {"max_results", "5"}});
  EXPECT_EQ(stub.requests().at(1).body, R"({"api_key":"tvly-key","query":""})");
  EXPECT_EQ(vq_infra::json::to_string(*r.result), R"({"answer":null,"results":[],"query":""})");
  stub.enqueue(GatewayReply::json(200, R"({})"));
  r = run(ex, "web_search", {{"query", "q"}, {"max_results", 5.0}});
  // 5.0 is a float, not an integer, so max_results is left out.
  EXPECT_EQ(sent_body(stub, 2).contains("max_results"), false);
}

TEST_F(WebSearch, ReportsEachFailureAsAFailedResult) {
  const std::string long_query(150, 'x');
  struct Case {
    GatewayReply reply;
    std::string error, display;
  };
  // The display shows the first 97 characters of the 150-character query followed by "...", 100
  // characters in all.
  const std::string shown = std::string(97, 'x') + "...";
  // A missing title, null results, a null query and a string score each count as a parse error.
  const Case cases[] = {
      {GatewayReply::json(503, "busy"), "Tavily API error 503 Service Unavailable: busy",
       "Tavily search '" + shown + "' failed: HTTP 503 Service Unavailable"},
      {GatewayReply::json(200, "not json"), "Failed to parse Tavily response: ",
       "Tavily search '" + shown + "' failed: parse error"},
      {GatewayReply::json(200, R"({"results":[{"url":"u","content":"c"}]})"), "Failed to parse Tavily response: ",
       "Tavily search '" + shown + "' failed: parse error"},
      {GatewayReply::json(200, R"({"results":null})"), "Failed to parse Tavily response: ",
       "Tavily search '" + shown + "' failed: parse error"},
      {GatewayReply::json(200, R"({"query":null})"), "Failed to parse Tavily response: ",
       "Tavily search '" + shown + "' failed: parse error"},
      {GatewayReply::json(200, R"({"results":[{"title":"t","url":"u","content":"c","score":"9"}]})"),
       "Failed to parse Tavily response: ", "Tavily search '" + shown + "' failed: parse error"},
  };
  for (const auto& c : cases) {
    stub.enqueue(c.reply);
    auto r = run(ex, "web_search", {{"query", long_query}});
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.error.value_or("").starts_with(c.error)) << *r.error;
    EXPECT_EQ(r.display_to_user, c.display);
    // No failure sets a result.
    EXPECT_FALSE(r.result);
  }
  // The full query is sent; only the display shortens it.
  EXPECT_EQ(sent_body(stub)["query"], long_query);
  EXPECT_FALSE(run(ex, "web_search", {{"max_results", 3}}).success);  // refused before any request
  // There is one request per case, so the call without a query never reached the stub.
  EXPECT_EQ(stub.requests().size(), std::size(cases));

  // Nothing listens on port 1.
  ToolRegistry closed;
  // The refused connection is reported as a network error, not an HTTP one.
  closed.register_tool(std::make_shared<vq_tools::web::WebSearchTool>("http://127.0.0.1:1", "k", client()));
  auto r = run(ToolExecutor(std::move(closed)), "web_search", {{"query", "q"}});
  EXPECT_TRUE(r.error->starts_with("Tavily search request failed: ")) << *r.error;
  EXPECT_EQ(r.display_to_user, "Tavily search 'q' failed: network error");
}

namespace {
struct BaiduSearch : ::testing::Test {
  vq_test::ScriptedGateway stub;
  ToolExecutor ex = [this] {
    ToolRegistry r;
    // The same member-order rule as in WebSearch applies.
    r.register_tool(std::make_shared<vq_tools::web::BaiduSearchTool>(stub.base_url(), "bare-key", client()));
    return ToolExecutor(std::move(r));
  }();
};
}  // namespace

TEST_F(BaiduSearch, SendsTheSettingsAndWrapsTheWholeAnswer) {
  stub.enqueue(GatewayReply::json(200, R"({"results":[1,2,3],"request_id":"r"})"));
  // The content is trimmed both before it is sent and where it is echoed back.
  auto r = run(ex, "baidu_search",
               {{"content", "  " + std::string(45, 'c') + " "}, {"type", "video"}, {"search_recency_filter", "week"},
                {"top_k", 50}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  const auto req = stub.requests().at(0);
  EXPECT_EQ(req.target, "/v2/ai_search/web_search");
  // The key goes as the bare header value, with no scheme in front.
  EXPECT_EQ(req.header("X-Appbuilder-Authorization"), "bare-key");
  EXPECT_EQ(req.body, R"({"messages":[{"role":"user","content":")" + std::string(45, 'c') +
                          R"("}],"search_source":"baidu_search_v2","resource_type_filter":[{"type":"video","top_k":50}],)"
                          R"("search_recency_filter":"week"})");
  // The whole answer is kept under raw_response.
  EXPECT_EQ((*r.result)["raw_response"], Json::parse(R"({"results":[1,2,3],"request_id":"r"})"));
  EXPECT_EQ((*r.result)["content"], std::string(45, 'c'));
  EXPECT_TRUE((*r.result)["elapsed_time"].is_number_float());
  // The display cuts the content to 27 characters plus "..." and counts the entries of the results
  // array.
  EXPECT_TRUE(r.display_to_user->starts_with("[baidu_search] '" + std::string(27, 'c') + "...' (video, top_k=50): 3 results ("));

  // Defaults for arguments of other types; no results list counts 0.
  for (Json top : {Json(-1), Json(3.5), Json("4")}) {
    stub.enqueue(GatewayReply::json(200, R"({"results":{}})"));
    r = run(ex, "baidu_search", {{"content", "x"}, {"type", 7}, {"top_k", top}});
    ASSERT_TRUE(r.success);
    EXPECT_EQ(sent_body(stub, stub.requests().size() - 1)["resource_type_filter"],
              Json::parse(R"([{"type":"web","top_k":2}])"));
    EXPECT_NE(r.display_to_user->find(": 0 results"), std::string::npos);
  }
}

TEST_F(BaiduSearch, RefusesBadArgumentsAndReportsFailures) {
  // Blank content, a type or recency filter outside the accepted values, and an array in place of
  // an object all fail before any request is sent.
  for (Json bad : {Json{{"content", "   "}}, Json{{"content", "x"}, {"type", "news"}},
                   Json{{"content", "x"}, {"search_recency_filter", "day"}}, Json::array()})
    EXPECT_FALSE(run(ex, "baidu_search", bad).success) << bad.dump();
  EXPECT_TRUE(stub.requests().empty());

  stub.enqueue(GatewayReply::json(401, ""));
  auto r = run(ex, "baidu_search", {{"content", "x"}});
  // A 401 with an empty body leaves nothing after the final colon.
  EXPECT_EQ(r.error, "Baidu search failed: Baidu API request failed with status 401 Unauthorized: ");
  EXPECT_TRUE(r.display_to_user->starts_with("[baidu_search] Baidu search failed"));
  stub.enqueue(GatewayReply::json(200, "{oops"));
  EXPECT_EQ(run(ex, "baidu_search", {{"content", "x"}}).error, "Baidu search failed: Failed to parse Baidu API response");
  ToolRegistry closed;
  closed.register_tool(std::make_shared<vq_tools::web::BaiduSearchTool>("http://127.0.0.1:1", "k", client()));
  EXPECT_EQ(run(ToolExecutor(std::move(closed)), "baidu_search", {{"content", "x"}}).error,
            "Baidu search failed: Failed to send request to Baidu API");
}

// A tool registers only when both its key and its base address are set and the key is not empty.
TEST(WebToolRegistration, EachToolNeedsItsAddressAndKey) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"TAVILY_API_KEY", "k"}}, {}},
      {{{"TAVILY_API_KEY", "k"}, {"TAVILY_API_BASE", "http://127.0.0.1:1"}}, {"web_search"}},
      {{{"TAVILY_API_KEY", ""}, {"TAVILY_API_BASE", "http://127.0.0.1:1"}}, {}},
      {{{"BAIDU_QIANFAN_API_KEY", "k"}, {"BAIDU_QIANFAN_API_BASE", "http://h"}, {"TAVILY_API_KEY", "k"},
        {"TAVILY_API_BASE", "http://h"}},
       {"baidu_search", "web_search"}},
  };
  for (const auto& c : cases) {
    vq_test::ScopedEnv env;
    // Each case starts with all four variables unset, so no host value leaks into it.
    for (const char* name : {"TAVILY_API_KEY", "TAVILY_API_BASE", "BAIDU_QIANFAN_API_KEY", "BAIDU_QIANFAN_API_BASE"})
      env.unset(name);
    for (const auto& [k, v] : c.env) env.set(k, v);
    ToolRegistry r;
    vq_tools::web::register_search_tools(r);
    // Names come back in the order listed, baidu_search before web_search.
    EXPECT_EQ(r.list_names(), c.names);
  }
}

// deliver_result validates its arguments and describes its schema, but executing it always yields
// a failed result.
TEST(DeliverResult, IsOnlyDescribedNeverCarriedOut) {
  vq_tools::delivery::DeliverResultTool tool;
  EXPECT_TRUE(tool.validate({{"summary", "done"}}));
  EXPECT_FALSE(tool.validate({{"summary", ""}}));
  EXPECT_FALSE(tool.validate({{"summary", 3}}));
  // A null context is enough here, since execute returns its refusal without using it.
  auto r = vq_test::run_async(tool.execute({{"summary", "done"}}, nullptr));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error, "deliver_result is a virtual tool and should not be executed directly");
  EXPECT_EQ(vq_infra::json::to_string(tool.parameters()["required"]), R"(["summary"])");
}
