/*
 * Exercises the HTTP router by sending requests through a TestServer, or straight through
 * call_route, to a router tree whose handlers echo the route name, the captured parameters and the
 * body size. sample_router builds that tree by merging two routers, nesting them under a prefix,
 * then adding a fallback and two middleware layers and one route after those layers. The tests
 * check literal-before-parameter precedence, 405 answers with Allow, the JSON 404 fallback, HEAD,
 * CORS handling, per-router body limits and refused overlapping merges. Each test builds its own
 * router, so no state is shared between them.
 */
#include "server/http/router.h"
#include "server/middleware/cors.h"
#include "server/middleware/error_handler.h"
#include "support/route_call.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

namespace http = vq_server::http;
namespace asio = boost::asio;

namespace {

// Answers "<name> <params...> <body size>" so tests see which route ran.
http::Handler named(std::string name) {
  return [name](http::Request& req) -> asio::awaitable<http::Response> {
    std::string text = name;
    for (const auto& [k, v] : req.params) text += " " + k + "=" + v;
    // The handler checks body_status before using the body, so an over-limit body is answered 413
    // instead of having its size echoed.
    if (req.body_status == http::BodyStatus::TooLarge) {
      co_return http::Response::text(413, "too large");
    }
    text += " body=" + std::to_string(req.body.size());
    co_return http::Response::text(200, text);
  };
}

http::Router sample_router() {
  http::Router projects;
  projects.post("/projects", named("create"))
      .del("/projects/:project_id", named("delete"))
      .get("/projects/:project_id/deletion-status", named("status"))
      .get("/projects/deletion/queue-stats", named("queue-stats"))
      .post("/projects/create-from-template", named("from-template"));
  http::Router files;
  files.get("/projects/:project_id/file-content", named("read"))
      .post("/projects/:project_id/file-content", named("save"))
      .del("/projects/:project_id/path/*full_path", named("delete-path"))
      .patch("/projects/:project_id/path/*full_path", named("rename-path"))
      .body_limit(100);
  http::Router coding;
  // The two routers have disjoint routes. A duplicate method and path would throw here, as
  // OverlappingRoutesAreRefusedWhenMerged shows.
  coding.merge(std::move(files)).merge(std::move(projects));

  http::Router root;
  root.get("/health", named("health"));
  root.nest("/api/coding", std::move(coding));
  root.fallback(vq_server::middleware::not_found_fallback);
  root.layer(vq_server::middleware::error_handler);
  root.layer(vq_server::middleware::cors);
  // As the CORS test shows, the layers wrap only what is registered before them, so this route
  // gets no CORS headers while the fallback does.
  root.post("/api/system/shutdown", named("shutdown"));  // added after the layers
  return root;
}

}  // namespace

TEST(Router, MatchesLiteralsBeforeParametersAndCapturesTheRest) {
  vq_test::TestServer server(sample_router());
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body_prefix;
  } cases[] = {
      {"GET", "/api/coding/projects/deletion/queue-stats", 200, "queue-stats"},
      {"GET", "/api/coding/projects/deletion/deletion-status", 200, "status project_id=deletion"},
      {"POST", "/api/coding/projects/create-from-template", 200, "from-template"},
      {"DELETE", "/api/coding/projects/p1", 200, "delete project_id=p1"},
      {"DELETE", "/api/coding/projects/p1/path/src/lib/a.txt", 200,
       "delete-path project_id=p1 full_path=src/lib/a.txt"},
      {"PATCH", "/api/coding/projects/p1/path/dir%20x/a%2Fb.txt", 200,
       "rename-path project_id=p1 full_path=dir x/a/b.txt"},
      {"GET", "/api/coding/projects/p1/file-content?file_path=a", 200, "read project_id=p1"},
      {"GET", "/health", 200, "health"},
  };
  for (const auto& c : cases) {
    auto r = server.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << c.target << " -> " << r.body;
  }
}

TEST(Router, UnknownMethodGets405WithAllowAndUnknownPathTheJsonFallback) {
  vq_test::TestServer server(sample_router());
  auto r = server.request("DELETE", "/api/coding/projects/create-from-template");
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(r.header("allow"), "POST");
  r = server.request("PUT", "/api/coding/projects/p1/file-content");
  EXPECT_EQ(r.status, 405u);
  // The Allow list holds the methods registered on the matched path, with HEAD added because GET
  // is there.
  EXPECT_EQ(r.header("allow"), "GET,HEAD,POST");

  // "/path" with no further segment does not match *full_path, and "/health/" with a trailing
  // slash does not match "/health". Both reach the fallback, which still gets CORS headers.
  for (std::string target : {"/nope", "/api/coding/nope", "/api/coding/projects/p1/path", "/health/"}) {
    r = server.request("GET", target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"Not Found","message":"The requested endpoint does not exist","status":404})");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
}

TEST(Router, HeadAnswersLikeGetWithoutBody) {
  vq_test::TestServer server(sample_router());
  auto r = server.request("HEAD", "/health");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  // 13 is the length "health body=0" would have under GET, so HEAD keeps the length while sending
  // no body.
  EXPECT_EQ(r.header("content-length"), std::to_string(std::string("health body=0").size()));
}

TEST(Router, CorsAnswersOptionsEverywhereButNotOnTheUnlayeredRoute) {
  vq_test::TestServer server(sample_router());
  // "/anything/at/all" matches no route yet still gets a 200 preflight answer, so the CORS layer
  // answers OPTIONS before routing.
  for (std::string target : {"/health", "/anything/at/all"}) {
    auto r = server.request("OPTIONS", target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,PUT,DELETE,PATCH,OPTIONS,HEAD");
    EXPECT_NE(r.header("access-control-allow-headers").find("x-project-dir-name"), std::string::npos);
    EXPECT_EQ(r.body, "");
  }
  auto r = server.request("GET", "/health");
  EXPECT_EQ(r.header("access-control-expose-headers"), "content-type,x-request-id,x-session-id");
  EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");

  // The route registered after the layers answers a cross-origin request with no allow-origin
  // header.
  r = server.request("POST", "/api/system/shutdown", {{"Origin", "http://elsewhere"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("access-control-allow-origin"), "");
}

TEST(Router, BodyLimitsArePerRoute) {
  vq_test::TestServer server(sample_router());
  // The limit is inclusive: 100 bytes pass and 101 are refused.
  auto r = server.request("POST", "/api/coding/projects/p1/file-content", {}, std::string(100, 'x'));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "save project_id=p1 body=100");
  r = server.request("POST", "/api/coding/projects/p1/file-content", {}, std::string(101, 'x'));
  EXPECT_EQ(r.status, 413u);
  // Outside the limited router the default 2 MiB applies.
  r = server.request("POST", "/api/coding/projects", {}, std::string(2 * 1024 * 1024, 'x'));
  EXPECT_EQ(r.body, "create body=2097152");
  r = server.request("POST", "/api/coding/projects", {}, std::string(2 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(r.status, 413u);
}

TEST(Router, OverlappingRoutesAreRefusedWhenMerged) {
  http::Router a, b;
  a.get("/x", named("a"));
  b.get("/x", named("b"));
  EXPECT_THROW(a.merge(std::move(b)), std::logic_error);
}

// Routes whose first segment is a parameter or the rest are tried beside
// those of the path's first literal, and the precedence holds across both.
TEST(Router, FirstSegmentsOfEveryKindCompeteByPrecedence) {
  http::Router r;
  r.get("/*any", named("any")).get("/:kind/items", named("kind")).get("/files/items", named("files"));
  r.get("/files/:id", named("file"));
  struct Case {
    const char* path;
    const char* route;
  } cases[] = {
      {"/files/items", "files"}, {"/notes/items", "kind"}, {"/files/f1", "file"},
      {"/notes/n1", "any"},      {"/files", "any"},
  };
  for (const auto& c : cases) {
    // call_route drives the router directly without a server, so no fallback or layers are
    // involved.
    auto body = vq_test::call_route(r, {.method = "GET", .target = c.path}).body;
    EXPECT_TRUE(body.starts_with(c.route)) << c.path << " -> " << body;
  }
}
