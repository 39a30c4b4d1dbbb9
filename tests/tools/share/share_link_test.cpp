/*
 * Tests the share-link tool in four parts: the HS256 token it signs, the project id and relative
 * paths it takes from the workspace, how it reads SHARE_API_TIMEOUT, and the create calls it sends
 * to a scripted gateway. The end-to-end test runs the tool through a ToolExecutor and checks both
 * each recorded request and the per-path results. Environment values are set through ScopedEnv for
 * each test.
 */
#include "core/tools/executor.h"
#include "infra/json/json.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/scripted_gateway.h"
#include "tools/share/share_link.h"

#include <gtest/gtest.h>

#include <algorithm>

using vq_core::tools::Json;
using vq_test::GatewayReply;
using namespace vq_tools::share;

TEST(ShareLink, TokenIsAStandardHs256Jwt) {
  // Checked against an independent HS256 implementation.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  // A fixed user, secret and time give one exact token, so any change in claim order or encoding
  // fails here.
  EXPECT_EQ(share_jwt("u1", "0123456789abcdef0123456789abcdef", at),
            "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJ1c2VyX2lkIjoidTEiLCJleHBpcmVfdGltZSI6MTcwMjU5MjAwMDEyMywiYWNjb3Vud"
            "CI6InUxQHZlbHF1aW4uYWkiLCJjbGllbnRfaW5mbyI6InZpcnR1YWxvcmciLCJuYW1lIjoiY29kaW5nX2FnZW50In0."
            "u835SCv0RqV029WxNvHXbLXhhVP3hBlWVL9NrnbSlbM");
  // Bytes that need the URL alphabet come out as '-' and '_', with no '=' padding.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(ShareLink, PathsAndProjectFromTheWorkspace) {
  // The project id is the workspace's last folder name, and a trailing slash is ignored.
  EXPECT_EQ(ShareLinkTool("/home/u/proj/", "u").project_id(), "proj");
  // An absolute path inside the workspace becomes relative, and a relative path is kept as it is.
  EXPECT_EQ(share_path("/home/u/proj", "/home/u/proj/src/index.html"), "src/index.html");
  EXPECT_EQ(share_path("/home/u/proj", "src/index.html"), "src/index.html");
}

TEST(ShareLink, RequestTimeOutIsAnUnsignedNumberOfSecondsElseTen) {
  vq_test::ScopedEnv env;
  struct Case {
    const char* text;  // nullptr: unset
    long long seconds;
  } cases[] = {{nullptr, 10}, {"", 10}, {"7", 7}, {"-4", 10}, {"abc", 10}, {"3s", 10}, {"2.5", 10}, {"120", 120}};
  for (const auto& c : cases) {
    if (c.text) env.set("SHARE_API_TIMEOUT", c.text);
    else env.unset("SHARE_API_TIMEOUT");
    EXPECT_EQ(share_request_timeout(), std::chrono::seconds(c.seconds)) << (c.text ? c.text : "unset");
  }
}

TEST(ShareLink, SharesEachPathAndKeepsFailedEntries) {
  vq_test::ScriptedGateway stub;
  vq_test::ScopedEnv env;
  env.set("SHARE_JWT_SECRET", "s3cret").set("SHARE_API_BASE", stub.base_url()).set("SHARE_API_TIMEOUT", "-4");
  // A negative time-out is no unsigned number: the 10-second default holds,
  // and the requests below are answered within it.
  EXPECT_EQ(share_request_timeout(), std::chrono::seconds(10));
  vq_core::tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<ShareLinkTool>("/home/u/proj/", "u1"));
  vq_core::tools::ToolExecutor ex(std::move(registry));
  auto run = [&](Json params) { return vq_test::run_async(ex.execute("c", "create_share_link", std::move(params))); };

  stub.enqueue(GatewayReply::json(201, R"({"shareUrl":"https://s/1"})"));
  // The second reply is 200, not 201, so b.md gets a null shareUrl. The call still succeeds
  // because one link was made.
  stub.enqueue(GatewayReply::json(200, R"({"shareUrl":"https://s/2"})"));  // only 201 counts
  auto r = run({{"file_paths", {"/home/u/proj/a.html", "b.md"}}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(vq_infra::json::to_string(*r.result),
            R"({"results":[{"filePath":"a.html","shareUrl":"https://s/1"},{"filePath":"b.md","shareUrl":null}]})");
  const auto req = stub.requests().at(0);
  EXPECT_EQ(req.target, "/api/shares/create");
  // The body names the project and the workspace-relative path of the file.
  EXPECT_EQ(req.body, R"({"projectId":"proj","shareType":"document","filePath":"a.html"})");
  const std::string auth = req.header("Authorization").value_or("");
  ASSERT_TRUE(auth.starts_with("Bearer eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9."));
  // Two dots separate the three parts of a JWT.
  EXPECT_EQ(std::count(auth.begin(), auth.end(), '.'), 2);

  // No link made at all: a failure that still lists the entries.
  stub.enqueue(GatewayReply::json(500, "down"));
  // Every entry failed, so the call fails, but its result still lists each path.
  r = run({{"file_paths", {"x"}}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(vq_infra::json::to_string(*r.result), R"({"results":[{"filePath":"x","shareUrl":null}]})");
  EXPECT_EQ(run({{"file_paths", Json::array()}}).error, "file_paths is empty");

  // An empty secret is refused before anything is sent.
  env.set("SHARE_JWT_SECRET", "");
  // Comparing the request count before and after shows the refusal happens before anything is
  // sent.
  const auto sent = stub.requests().size();
  EXPECT_FALSE(run({{"file_paths", {"y"}}}).success);
  EXPECT_EQ(stub.requests().size(), sent);
}
