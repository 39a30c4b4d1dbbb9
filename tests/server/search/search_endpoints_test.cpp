// The four search endpoints through their routes on a real project folder.
#include <gtest/gtest.h>

#include "server/api/search.h"
#include "support/route_call.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vq_test {
namespace {

using vq_infra::json::Json;

class SearchEndpoints : public testing::Test {
 protected:
  void SetUp() override {
    // With the switch unset the back end comes from the probe, so a value left in the environment
    // cannot pick one for these tests.
    env.unset("USE_BINARY_TOOLS");
    project.write("proj/src/app.ts", "export function startApp() {\n  return 'needle';\n}\n");
    project.write("proj/src/util.py", "def helper():\n    pass\n");
    // Six hundred files named f0.txt to f599.txt, so a file search for "f" finds more than the 500
    // results the file-search route returns at most.
    for (int i = 0; i < 600; ++i) project.write("proj/many/f" + std::to_string(i) + ".txt", "");
    auto state = std::make_shared<vq_server::ProjectPathState>();
    state->base_path = project.path();
    // The router holds the state through the shared pointer; only base_path is set, so the folder
    // is found by name under it.
    router = vq_server::api::search::routes(state);
  }
  // Every call carries the project folder name "proj" in X-Project-Dir-Name, which the routes
  // resolve under the base path.
  RouteReply post(const std::string& route, const Json& body) {
    return call_route(router, {.target = "/projects/p1/" + route,
                               .body = body.dump(),
                               .headers = {{"Content-Type", "application/json"}, {"X-Project-Dir-Name", "proj"}}});
  }
  // Keys come back in the order the object yields them, so the comparisons below check the order
  // of the fields as well as their names.
  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (auto& [k, v] : object.items()) out.push_back(k);
    return out;
  }

  TempDir project;
  ScopedEnv env;
  vq_server::http::Router router;
};

TEST_F(SearchEndpoints, CombinedSearchesAnswerEveryListAndTheirStats) {
  const Json body = {{"query", "app"}, {"searchTypes", {"files", "symbol", "content"}}, {"maxResults", 10}};
  for (const char* route : {"search", "unified-search-v2"}) {
    auto r = post(route, body);
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json j = r.json();
    // No search failed: `errors` is left out, not null.
    std::vector<std::string> expected = {"success", "query", "totalResults", "searchDuration", "results", "stats"};
    // Only unified-search-v2 adds the _latency timings; the plain route answers the same fields
    // without it.
    if (std::string(route) == "unified-search-v2") expected.push_back("_latency");
    EXPECT_EQ(keys(j), expected) << route;
    // File paths are relative to the project folder: "src/app.ts", not "proj/src/app.ts".
    EXPECT_EQ(j["results"]["files"][0]["path"], "src/app.ts");
    // startApp is no symbol for "app": a name must begin with the query.
    EXPECT_EQ(j["results"]["symbols"], Json::array());
    EXPECT_EQ(j["results"]["content"][0]["lineNumber"], 1);
    EXPECT_EQ(j["stats"]["contentMatches"], 1);
    EXPECT_EQ(j["stats"]["filesFound"], 1);
    // Worked total: 1 file plus 0 symbols plus 1 content line gives 2.
    EXPECT_EQ(j["totalResults"], 2);
  }
  // "symbols" is not "symbol": only the file search runs.
  auto only_files = post("search", {{"query", "util"}, {"searchTypes", {"files", "symbols"}}}).json();
  EXPECT_EQ(only_files["stats"]["filesFound"], 1);
  EXPECT_EQ(only_files["results"]["symbols"], Json::array());
  // With an empty list no search runs, yet _latency still names all four timings.
  auto none = post("unified-search-v2", {{"query", "x"}, {"searchTypes", Json::array()}}).json();
  EXPECT_EQ(none["totalResults"], 0);
  EXPECT_EQ(keys(none["_latency"]),
            (std::vector<std::string>{"file_search_ms", "content_search_ms", "symbol_search_ms", "index_lookup_ms"}));
}

TEST_F(SearchEndpoints, SingleSearchesCapTheirLimitAndRefuseBlankQueries) {
  // The 1000 asked for is cut to 500; of the 600 matching names 500 come back and isPartialResult
  // is set.
  auto capped = post("file-search", {{"query", "f"}, {"maxResults", 1000}}).json();
  EXPECT_EQ(capped["results"].size(), 500u);
  EXPECT_EQ(capped["isPartialResult"], true);
  EXPECT_EQ(keys(capped), (std::vector<std::string>{"success", "results", "totalFound", "searchDuration", "isPartialResult"}));

  auto symbols = post("symbol-search", {{"query", "help"}}).json();
  EXPECT_EQ(keys(symbols), (std::vector<std::string>{"success", "results", "totalFound", "filesScanned",
                                                     "searchDuration", "isPartialResult", "lspLatency"}));
  EXPECT_EQ(symbols["results"][0]["symbolName"], "helper");
  // "line" is the source line without its line end.
  EXPECT_EQ(symbols["results"][0]["line"], "def helper():");
  EXPECT_EQ(symbols["isPartialResult"], false);
  // A limit of 0 yields an empty list, not an error.
  EXPECT_EQ(post("symbol-search", {{"query", "help"}, {"maxResults", 0}}).json()["results"], Json::array());

  for (const char* route : {"file-search", "symbol-search"}) {
    // Ordinary, ideographic, no-break and em spaces all count as blank, so each of these queries
    // is refused.
    for (const char* query : {" \t", "\u3000", "\u00a0\u2003"}) {
      auto blank = post(route, {{"query", query}});
      EXPECT_EQ(blank.status, 400u) << route << " " << query;
      EXPECT_EQ(blank.body, "Search query is required");
    }
  }
  auto no_types = post("search", {{"query", "x"}});
  EXPECT_EQ(no_types.status, 422u);
  // The column is the end of the body: {"query":"x"} is 13 characters long, and the missing field
  // is noticed there.
  EXPECT_EQ(no_types.body, "Failed to deserialize the JSON body into the target type: missing field `searchTypes` at line 1 column 13");
  // Without X-Project-Dir-Name the route refuses before any search runs.
  auto no_project = call_route(router, {.target = "/projects/p1/file-search", .body = R"({"query":"x"})"});
  EXPECT_EQ(no_project.status, 400u);
  EXPECT_EQ(no_project.body, "Missing project directory name");
}

}  // namespace
}  // namespace vq_test
