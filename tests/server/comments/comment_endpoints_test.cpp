// The comment endpoints through their routes, on real SQLite files in real
// project folders, with real git repositories for the commit stamps.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <git2.h>

#include <cstdlib>
#include <fstream>

#include "server/api/comments.h"
#include "support/route_call.h"
#include "support/scoped_env.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

namespace vq_test {
namespace {

namespace fs = std::filesystem;
using vq_infra::json::Json;

std::string author(const std::string& id, bool with_avatar = false) {
  Json a = {{"id", id}, {"name", "Name " + id}};
  if (with_avatar) a["avatarUrl"] = "https://img/" + id;
  return a.dump();
}

// Each test gets a fresh temp folder, used both as HOME and as the state's base path, with the
// project folder "proj" inside it. Every request names that folder through the X-Project-Dir-Name
// header, so the database ends up under proj/.coding-agent.
class CommentEndpoints : public testing::Test {
 protected:
  // The git back end keeps libgit2 (and its TLS state) up for the process;
  // pairing init and shutdown per test gives it all back.
  void TearDown() override { git_libgit2_shutdown(); }
  void SetUp() override {
    git_libgit2_init();
    // HOME is moved into the temp folder and GIT_CONFIG_NOSYSTEM is set, so neither the user's nor
    // the system's git config affects the commits made by git(). GIT_BACKEND is cleared so the
    // host's value does not carry into the test.
    env.set("HOME", temp.path().string()).set("GIT_CONFIG_NOSYSTEM", "1").unset("GIT_BACKEND");
    project = temp.path() / "proj";
    fs::create_directories(project);
    // The routes share this state object. Only base_path is set, and project folder names from the
    // header are resolved beneath it.
    auto state = std::make_shared<vq_server::ProjectPathState>();
    state->base_path = temp.path();
    router = vq_server::api::comments::routes(state);
  }

  // Runs a git command inside the project folder through the shell, with a fixed identity given by
  // -c and all output discarded. Any nonzero exit fails the test at once.
  void git(const std::string& args) {
    const std::string cmd = "cd '" + project.string() +
                            "' && git -c user.name=t -c user.email=t@example.com " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Reads the current HEAD id through popen. The 64-byte buffer holds a 40-character hex id plus
  // its newline. Trailing newlines are stripped, and the result is empty when nothing was read.
  std::string head() {
    const std::string cmd = "git -C '" + project.string() + "' rev-parse HEAD";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64] = {};
    std::string out = fgets(buf, sizeof buf, p) ? buf : "";
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Every request goes to /projects/<id>/comments<route> as JSON, with the folder "proj" named in
  // a header. The project id in the path is separate from the folder, so different ids share one
  // database yet list their threads apart.
  RouteReply post(const std::string& route, const std::string& body, const std::string& project_id = "p1") {
    return call_route(router, {.target = "/projects/" + project_id + "/comments" + route,
                               .body = body,
                               .headers = {{"Content-Type", "application/json"}, {"X-Project-Dir-Name", "proj"}}});
  }
  // Opens a thread on lines line to line+2, with end column 4 and a first item "first" by u1. It
  // expects status 200 and returns data.comment, the new thread.
  Json create(const std::string& file, int line, int column = 0, const std::string& project_id = "p1") {
    Json body = {{"filePath", file},  {"startLineNumber", line}, {"startColumn", column},
                 {"endLineNumber", line + 2}, {"endColumn", 4}, {"quotes", "q"},
                 {"comment", {{"content", "first"}, {"authorInfo", Json::parse(author("u1"))}}}};
    auto reply = post("", body.dump(), project_id);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json()["data"]["comment"];
  }
  // Replies to an item id, not a thread id, and returns data, which holds the whole thread after
  // the reply.
  Json reply_to(const std::string& item, const std::string& user, bool avatar = false) {
    auto r = post("/reply", R"({"itemId":")" + item + R"(","comment":{"content":"re","authorInfo":)" +
                                author(user, avatar) + "}}");
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.json()["data"];
  }
  Json query(const std::string& file, const std::string& project_id = "p1") {
    auto r = post("/query", R"({"filePath":")" + file + R"("})", project_id);
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.json()["data"];
  }

  TempDir temp;
  ScopedEnv env;
  fs::path project;
  vq_server::http::Router router;
};

// Keys are returned in the order the Json object yields them, so comparing these lists also checks
// field order.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST_F(CommentEndpoints, ThreadsAreStampedWithHeadForTrackedFilesAndListedPerProject) {
  git("init -q");
  std::ofstream(project / "a.txt") << "a\n";
  git("add a.txt");
  git("commit -q -m one");
  std::ofstream(project / "loose.txt") << "b\n";

  // After one commit a.txt is tracked, while loose.txt exists only in the working tree.
  const Json tracked = create("a.txt", 10);
  EXPECT_EQ(tracked["commitSha"], head());
  EXPECT_EQ(keys(tracked), (std::vector<std::string>{"id", "quotes", "startLineNumber", "startColumn",
                                                     "endLineNumber", "endColumn", "commitSha", "createdAt",
                                                     "lastModified", "children"}));
  ASSERT_EQ(tracked["children"].size(), 1u);
  const Json first = tracked["children"][0];
  EXPECT_EQ(keys(first), (std::vector<std::string>{"id", "content", "authorInfo", "likes", "likedBy", "createdAt"}));
  EXPECT_EQ(first["authorInfo"].dump(), R"({"id":"u1","name":"Name u1"})");
  EXPECT_EQ(first["createdAt"], tracked["createdAt"]);
  EXPECT_EQ(tracked["lastModified"], tracked["createdAt"]);
  // 24 characters is 19 for the date and time, 4 for ".mmm" and 1 for "Z".
  EXPECT_EQ(tracked["createdAt"].get<std::string>().size(), 24u);

  EXPECT_EQ(create("loose.txt", 1)["commitSha"], "WORKING_TREE");
  create("a.txt", 3);
  // Same folder but a different project id: this thread must not show in p1's listing, and it is
  // the only one under other-project.
  create("a.txt", 5, 0, "other-project");

  const Json listed = query("a.txt");
  EXPECT_EQ(listed["currentCommit"], head());
  ASSERT_EQ(listed["commentList"].size(), 2u);
  EXPECT_EQ(listed["commentList"][0]["startLineNumber"], 3);  // ordered by start line
  EXPECT_EQ(listed["commentList"][1]["id"], tracked["id"]);
  EXPECT_EQ(query("a.txt", "other-project")["commentList"].size(), 1u);
  // A file with no threads gives an empty array, not an error.
  EXPECT_EQ(query("none.txt")["commentList"], Json::array());

  // The same start at the same stamp is taken; after a new commit it is free again.
  Json again = {{"filePath", "a.txt"}, {"startLineNumber", 10}, {"startColumn", 0}, {"endLineNumber", 99},
                {"endColumn", 0},      {"quotes", "x"},
                {"comment", {{"content", "dup"}, {"authorInfo", Json::parse(author("u2"))}}}};
  // Same file, start line and start column under the same HEAD gives 409, even though the end and
  // the quote differ. After an empty commit HEAD changes, and the same start is accepted.
  auto taken = post("", again.dump());
  EXPECT_EQ(taken.status, 409u);
  EXPECT_EQ(taken.body, "A comment already exists at this location. Please reply to the existing comment instead.");
  git("commit -q --allow-empty -m two");
  EXPECT_EQ(post("", again.dump()).status, 200u);
}

// Stamps are UTC with a "Z" whatever the host's zone: stamps written in local
// time would claim UTC and sort after later ones from a UTC host.
TEST_F(CommentEndpoints, StampsAreUtcWhateverTheLocalZone) {
  ScopedTimeZone zone;
  // The assertion makes sure a zone with a nonzero offset is in force. Under a zero offset, local
  // time and UTC would look the same and the test would prove nothing.
  ASSERT_NE(zone.offset_seconds(), 0);
  // Formats the current second in UTC, with no fraction and no "Z", for comparison as text.
  auto utc_now = [] {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc));
  };
  const std::string before = utc_now();
  const std::string stamp = create("a.txt", 1)["createdAt"];
  // The fields are fixed width, so string order matches time order. The 19-character before value
  // is a prefix, so it sorts below any stamp in its second. Adding ".999Z" to after admits any
  // millisecond of the final second. A stamp written in local time would be off by the offset and
  // fall outside this range.
  const std::string after = utc_now() + ".999Z";
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(stamp.size(), 24u);
}

// No git init here, so the project folder is not a repository.
TEST_F(CommentEndpoints, OutsideGitThreadsAreWorkingTreeAndQueryHasNoCommit) {
  EXPECT_EQ(create("f.rs", 1)["commitSha"], "WORKING_TREE");
  const Json listed = query("f.rs");
  // Outside git the currentCommit key is absent altogether.
  EXPECT_FALSE(listed.contains("currentCommit"));
  EXPECT_EQ(listed["commentList"].size(), 1u);
  // The database and its folder were made on first use.
  EXPECT_TRUE(fs::exists(project / ".coding-agent" / "comments.db"));
  SQLite::Database db((project / ".coding-agent" / "comments.db").string());
  // The schema_version table must hold exactly one row for version 1.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM schema_version WHERE version = 1").getInt(), 1);
}

TEST_F(CommentEndpoints, RepliesEditsLikesAndDeletesFollowTheThread) {
  const Json thread = create("f.rs", 1);
  const std::string first = thread["children"][0]["id"];
  // Builds a chain: u2, with an avatar, answers the first item, then u3 answers u2's item.
  const Json after_reply = reply_to(first, "u2", true);
  const std::string second = after_reply["children"][1]["id"];
  const Json after_second = reply_to(second, "u3");
  ASSERT_EQ(after_second["children"].size(), 3u);
  const Json third = after_second["children"][2];
  // The third item records the item it answered and carries that item's author, avatar included.
  EXPECT_EQ(third["replyCommentId"], second);
  EXPECT_EQ(third["replyAuthorInfo"].dump(), R"({"id":"u2","name":"Name u2","avatarUrl":"https://img/u2"})");
  // The thread's lastModified moves to the newest reply's creation time.
  EXPECT_EQ(after_second["lastModified"], third["createdAt"]);
  EXPECT_FALSE(after_second["children"][0].contains("replyCommentId"));

  // Likes toggle per user.
  const std::string like = R"({"itemId":")" + first + R"(","authorInfo":)";
  // Likes toggle per user. a and b like the item, then a's second like removes it, leaving one
  // like from b, as the edit's answer shows.
  EXPECT_EQ(post("/items/like", like + author("a") + "}").json()["data"]["action"], "liked");
  EXPECT_EQ(post("/items/like", like + author("b") + "}").json()["data"]["action"], "liked");
  EXPECT_EQ(post("/items/like", like + author("a") + "}").json()["data"]["action"], "unliked");

  // An edit answers the whole thread with the edit's time on item and thread.
  auto edited = post("/items/update", R"({"itemId":")" + first + R"(","content":"","authorInfo":)" + author("z") + "}");
  ASSERT_EQ(edited.status, 200u) << edited.body;
  const Json t = edited.json()["data"];
  EXPECT_EQ(t["children"][0]["content"], "");
  EXPECT_EQ(t["children"][0]["updatedAt"], t["lastModified"]);
  EXPECT_EQ(t["children"][0]["likes"], 1);
  EXPECT_EQ(t["children"][0]["likedBy"], Json::array({"b"}));
  EXPECT_EQ(t["children"][0]["authorInfo"]["id"], "u1");

  // Deleting the first item takes the chain of replies with it; the thread stays.
  const std::string del_item = R"({"itemId":")" + first + R"(","authorInfo":)" + author("z") + "}";
  // Deleting the first item removes its reply chain and its likes: the thread is left with no
  // children and comment_likes is empty.
  EXPECT_EQ(post("/items/delete", del_item).body, R"({"success":true})");
  auto gone = post("/items/delete", del_item);
  // Deleting the same item a second time gives 404.
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, "Comment item not found");
  const Json listed = query("f.rs");
  ASSERT_EQ(listed["commentList"].size(), 1u);
  EXPECT_EQ(listed["commentList"][0]["children"], Json::array());
  SQLite::Database db((project / ".coding-agent" / "comments.db").string());
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM comment_likes").getInt(), 0);

  const std::string del_thread = R"({"threadId":")" + thread["id"].get<std::string>() + R"(","authorInfo":)" + author("z") + "}";
  // A thread is deleted by threadId. A second delete of the same thread gives 404.
  EXPECT_EQ(post("/delete", del_thread).status, 200u);
  auto again = post("/delete", del_thread);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, "Comment thread not found");
}

TEST_F(CommentEndpoints, BatchMovesSwapCountAndFailWholly) {
  const std::string a = create("f.rs", 1)["id"];
  const std::string b = create("f.rs", 2)["id"];
  const std::string c = create("f.rs", 3)["id"];
  auto entry = [](const std::string& id, int line) {
    return Json{{"threadId", id}, {"startLineNumber", line}, {"startColumn", 0}, {"endLineNumber", line}, {"endColumn", 1}};
  };
  // a and b swap start lines; an unknown id is not counted; a thread listed twice counts twice, last wins.
  Json batch = {{"updates", {entry(a, 2), entry(b, 1), entry("nope", 7), entry(c, 8), entry(c, 9)}}};
  auto moved = post("/batch-update-positions", batch.dump());
  ASSERT_EQ(moved.status, 200u) << moved.body;
  EXPECT_EQ(moved.body, R"({"success":true,"updated":4})");
  Json listed = query("f.rs")["commentList"];
  EXPECT_EQ(listed[0]["id"], b);
  EXPECT_EQ(listed[1]["id"], a);
  EXPECT_EQ(listed[2]["startLineNumber"], 9);

  // A final position that collides with an unlisted thread fails the batch
  // and leaves every thread where it was (none parked below zero).
  Json clash = {{"updates", {entry(a, 5), entry(b, 9)}}};
  auto failed = post("/batch-update-positions", clash.dump());
  EXPECT_EQ(failed.status, 500u);
  listed = query("f.rs")["commentList"];
  EXPECT_EQ(listed[0]["startLineNumber"], 1);
  EXPECT_EQ(listed[1]["startLineNumber"], 2);
  // An empty batch succeeds with a count of 0.
  EXPECT_EQ(post("/batch-update-positions", R"({"updates":[]})").body, R"({"success":true,"updated":0})");
}

TEST_F(CommentEndpoints, RefusalsCarryTheirStatusAndText) {
  const Json thread = create("f.rs", 1);
  const std::string thread_id = thread["id"];
  struct Case {
    RouteReply reply;
    unsigned status;
    std::string body;  // prefix
  };
  // Every call is made while the table is built, and each case checks its status and a body
  // prefix. The cases are: a wrong content type gives 415; broken JSON 400; a missing field 422;
  // 3000000000, beyond 32-bit int range, 422; no folder header 400; a projectPath that does not
  // exist 404; a reply to an unknown item 404; an update given a thread id 404 with a hint; and a
  // like on an unknown item 500 with any body.
  const Case cases[] = {
      {call_route(router, {.target = "/projects/p/comments/query", .body = R"({"filePath":"f"})",
                           .headers = {{"Content-Type", "text/plain"}, {"X-Project-Dir-Name", "proj"}}}),
       415, "Expected request with `Content-Type: application/json`"},
      {post("/query", "{"), 400, "Failed to parse the request body as JSON: "},
      {post("/query", "{}"), 422, "Failed to deserialize the JSON body into the target type: missing field `filePath`"},
      {post("/items/update", R"({"itemId":"x","content":"c"})"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `authorInfo`"},
      {post("/batch-update-positions",
            R"({"updates":[{"threadId":"t","startLineNumber":3000000000,"startColumn":0,"endLineNumber":0,"endColumn":0}]})"),
       422, "Failed to deserialize the JSON body into the target type: "},
      {call_route(router, {.target = "/projects/p/comments/query", .body = R"({"filePath":"f"})"}), 400,
       "Missing project directory name"},
      {post("/query", R"({"filePath":"f","projectPath":"/no/such/folder"})"), 404, "Project directory not found"},
      {post("/reply", R"({"itemId":"nope","comment":{"content":"c","authorInfo":{"id":"i","name":"n"}}})"), 404,
       "Parent comment item not found"},
      {post("/items/update", R"({"itemId":")" + thread_id + R"(","content":"c","authorInfo":{"id":"i","name":"n"}})"),
       404, "Comment item not found. Use Item ID from children[] array."},
      {post("/items/like", R"({"itemId":"nope","authorInfo":{"id":"i","name":"n"}})"), 500, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
    EXPECT_TRUE(c.reply.body.starts_with(c.body)) << c.reply.body;
    // Every refusal, whatever its status, is sent as UTF-8 plain text.
    if (c.status != 200) {
      EXPECT_EQ(c.reply.content_type, "text/plain; charset=utf-8");
    }
  }
  // A body's projectPath wins over the headers.
  auto by_path = call_route(router, {.target = "/projects/p1/comments/query",
                                     .body = Json{{"filePath", "f.rs"}, {"projectPath", project.string()}}.dump()});
  EXPECT_EQ(by_path.json()["data"]["commentList"].size(), 1u);
}

TEST_F(CommentEndpoints, AnEmptyOrHalfMadeDatabaseIsCompletedOnOpen) {
  fs::create_directories(project / ".coding-agent");
  { std::ofstream(project / ".coding-agent" / "comments.db"); }  // empty file
  // An empty database file is completed on open, so the first thread is created normally.
  EXPECT_EQ(create("f.rs", 1)["children"].size(), 1u);
  {
    SQLite::Database db((project / ".coding-agent" / "comments.db").string(), SQLite::OPEN_READWRITE);
    // Dropping comment_likes leaves a half-made database. The like below still succeeds, so the
    // missing table is recreated on open.
    db.exec("DROP TABLE comment_likes");
  }
  const std::string item = query("f.rs")["commentList"][0]["children"][0]["id"];
  EXPECT_EQ(post("/items/like", R"({"itemId":")" + item + R"(","authorInfo":{"id":"i","name":"n"}})").status, 200u);
}

// A repository that brings its comments database as a link to a file
// elsewhere: the comment is refused and the file outside stays empty.
TEST_F(CommentEndpoints, ADatabasePlantedAsALinkIsNeverWritten) {
  // The victim is an empty file outside the project, and comments.db is made a symbolic link to
  // it.
  const fs::path victim = temp.path() / "victim.db";
  { std::ofstream(victim).flush(); }
  fs::create_directories(project / ".coding-agent");
  fs::create_symlink(victim, project / ".coding-agent" / "comments.db");
  Json body = {{"filePath", "f.rs"}, {"startLineNumber", 1}, {"startColumn", 0}, {"endLineNumber", 3},
               {"endColumn", 4},     {"quotes", "q"},
               {"comment", {{"content", "first"}, {"authorInfo", Json::parse(author("u1"))}}}};
  // Any status other than 200 passes, since only the refusal matters here.
  EXPECT_NE(post("", body.dump()).status, 200u);
  // The victim is still zero bytes long, so nothing was written through the link.
  EXPECT_EQ(fs::file_size(victim), 0u);
}

}  // namespace
}  // namespace vq_test
