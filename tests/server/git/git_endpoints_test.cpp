// The six git endpoints, driven through their routes with real repositories
// and both back ends (GIT_BACKEND), checking status codes, texts and the key
// order of every answer.
#include "server/api/git.h"

#include <sys/stat.h>

#include "git_sandbox.h"
#include "support/fifo.h"
#include "infra/json/json.h"

namespace vq_test::git {
namespace {

namespace http = vq_server::http;
using vq_infra::json::Json;

// Only status and body are kept; json() dereferences the parse result unchecked, so json() and
// keys() are only called on answers whose body is valid JSON.
struct Reply {
  unsigned status;
  std::string body;
  Json json() const { return *vq_infra::json::parse(body); }
  // Top-level keys in the order items() yields them; the tests compare this list with the expected
  // field order of each answer, so reordering fields in a handler breaks them.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    const Json object = json();
    for (auto& [key, value] : object.items()) out.push_back(key);
    return out;
  }
};

// Parameterised by Kind, so every TEST_P below runs once with each back end.
class GitEndpoints : public testing::TestWithParam<Kind> {
 protected:
  // GIT_BACKEND is set in the sandbox environment before any request is routed, and base_path is
  // the sandbox root, so the project header names a directory beneath it ("repo" by default).
  void SetUp() override {
    sandbox.env().set("GIT_BACKEND", GetParam() == Kind::Command ? "command" : "library");
    auto state = std::make_shared<vq_server::ProjectPathState>();
    state->base_path = sandbox.root();
    router = vq_server::api::git::routes(state);
  }

  // Builds the request by hand instead of parsing HTTP: the target is split at its first '?', e.g.
  // "/projects/p1/commits?limit=1" gives path "/projects/p1/commits" and query "limit=1", and a
  // target with no '?' gets an empty query. A null project omits the project header. Content-Type
  // is added only when there is a body and content_type is not null.
  Reply call(const std::string& method, const std::string& target, const std::string& body = {},
             const char* content_type = "application/json", const char* project = "repo") {
    http::Request req;
    req.method = method;
    req.target = target;
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    if (project) req.headers.add("X-Project-Dir-Name", project);
    if (!body.empty() && content_type) req.headers.add("Content-Type", content_type);
    req.body = body;
    // The matched handler is dereferenced without a check, so every target used here must name an
    // existing route.
    auto match = router.match(method, req.path);
    req.params = match.params;
    // run_async drives the handler's awaitable to completion; only status and body are returned.
    auto response = run_async((*match.handler)(req));
    return {response.status, response.body};
  }
  // Both helpers prefix the project route "/projects/p1/" and use the default JSON content type
  // and "repo" project.
  Reply get(const std::string& target) { return call("GET", "/projects/p1/" + target); }
  Reply post(const std::string& target, const std::string& body = {}) {
    return call("POST", "/projects/p1/" + target, body);
  }

  Sandbox sandbox;
  http::Router router;
};

TEST_P(GitEndpoints, RefusedRequestsGetTheirStatusAndText) {
  sandbox.standard();
  struct Case {
    Reply reply;
    unsigned status;
    std::string text;  // prefix
  };
  // Every request runs while the array is built, in declaration order, before any expectation is
  // checked. Query errors and malformed JSON give 400, a body of the wrong shape or type 422, a
  // wrong content type 415, a missing project header 400 and an unknown project directory 404.
  const Case cases[] = {
      {get("git-status?refresh=yes"), 400, "Failed to deserialize query string: "},
      {get("commits?limit=ten"), 400, "Failed to deserialize query string: "},
      {get("commits?limit=1&limit=2"), 400, "Failed to deserialize query string: "},
      {get("file-diff"), 400, "Failed to deserialize query string: missing field `file_path`"},
      {post("commit", "{"), 400, "Failed to parse the request body as JSON: "},
      {post("commit", R"({"text":"x"})"), 422, "Failed to deserialize the JSON body into the target type: "},
      {post("checkout", R"({"commitHash":7})"), 422, "Failed to deserialize the JSON body into the target type: "},
      {call("POST", "/projects/p1/commit", R"({"message":"m"})", "text/plain"), 415,
       "Expected request with `Content-Type: application/json`"},
      {call("GET", "/projects/p1/git-status", {}, nullptr, nullptr), 400, "Missing project directory name"},
      {call("POST", "/projects/p1/git-cleanup", {}, nullptr, "elsewhere"), 404, "Project directory not found"},
  };
  // Only a prefix of each text is compared, since the tail (the parser's own detail) may differ.
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
    EXPECT_TRUE(c.reply.body.starts_with(c.text)) << c.reply.body;
  }
}

TEST_P(GitEndpoints, StatusAnswers) {
  std::filesystem::create_directories(sandbox.repo());
  // A plain directory without a repository still answers 200, with success false.
  Reply not_repo = get("git-status?refresh=true");
  EXPECT_EQ(not_repo.status, 200u);
  EXPECT_EQ(not_repo.body, R"({"success":false,"error":"Not a git repository"})");

  sandbox.standard();
  sandbox.write("new.txt", "n");
  // new.txt is the only change after standard(), so it is the one untracked entry and staged and
  // unstaged stay empty.
  Reply ok = get("git-status?refresh=true");
  EXPECT_EQ(ok.body,
            R"({"success":true,"status":{"branch":"main","staged":[],"unstaged":[],"untracked":["new.txt"],"hasChanges":true,"hasRemote":false}})");
}

TEST_P(GitEndpoints, CommitStagesEverythingAndEchoesTheMessage) {
  sandbox.standard();
  // A message of only whitespace is refused.
  EXPECT_EQ(post("commit", R"({"message":" \t "})").body,
            R"({"success":false,"error":"Commit message is required"})");

  sandbox.write("new.txt", "n");
  // The extra key is ignored, and the message is echoed with its surrounding spaces kept.
  Reply ok = post("commit", R"({"message":"  add new  ","extra":1})");
  ASSERT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.keys(), (std::vector<std::string>{"success", "commitHash", "message", "commitInfo"}));
  const Json answer = ok.json();
  EXPECT_EQ(answer["message"], "  add new  ");
  // rev-parse output ends in a newline, so only its first 40 characters are compared.
  EXPECT_EQ(answer["commitHash"], sandbox.git("rev-parse HEAD").substr(0, 40));
  const std::string info = answer["commitInfo"];
  // The library back end keeps the untrimmed message and adds the author's email and a date that
  // starts with the year; the git program back end trims the message and gives a relative date
  // ending in " ago".
  if (GetParam() == Kind::Library)
    EXPECT_TRUE(info.starts_with("  add new  \nAuthor: Test User <test@example.com>\nDate: 20")) << info;
  else
    EXPECT_TRUE(info.starts_with("  add new\nAuthor: Test User\nDate: ") && info.ends_with(" ago")) << info;
  // An empty porcelain status shows the commit took every change, the untracked file included.
  EXPECT_EQ(sandbox.git("status --porcelain"), "");
}

TEST_P(GitEndpoints, CommitOutsideARepositoryFailsAtStaging) {
  // A directory with no repository fails at the add step, and the answer is still 200.
  std::filesystem::create_directories(sandbox.repo());
  Reply reply = post("commit", R"({"message":"m"})");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.json()["error"].get<std::string>().starts_with("Git add failed: ")) << reply.body;
}

TEST_P(GitEndpoints, CommitLogPages) {
  sandbox.standard();
  struct Case {
    std::string query;
    std::vector<std::string> messages;
    std::uint64_t total;
  };
  // standard() makes commits c1, c2 and c3, listed newest first. "%2B1" is "+1" once URL-decoded
  // and is read as 1. An offset past the end gives an empty page, and totalCommits stays 3 for
  // every page.
  const Case cases[] = {
      {"", {"c3", "c2", "c1"}, 3},
      {"?limit=0", {}, 3},
      {"?limit=%2B1&offset=1", {"c2"}, 3},
      {"?offset=10", {}, 3},
      {"?branch=main&limit=1", {"c3"}, 3},
  };
  for (const auto& c : cases) {
    Reply reply = get("commits" + c.query);
    ASSERT_EQ(reply.status, 200u) << c.query << " " << reply.body;
    EXPECT_EQ(reply.keys(), (std::vector<std::string>{"success", "commits", "branch", "totalCommits"}));
    Json answer = reply.json();
    std::vector<std::string> messages;
    for (auto& commit : answer["commits"]) messages.push_back(commit["message"]);
    EXPECT_EQ(messages, c.messages) << c.query;
    EXPECT_EQ(answer["totalCommits"], c.total) << c.query;
    EXPECT_EQ(answer["branch"], "main");
  }
  // An unknown branch still answers with the four usual fields, echoes the branch name and adds
  // "error" last.
  Reply unknown = get("commits?branch=nosuch");
  EXPECT_EQ(unknown.keys(), (std::vector<std::string>{"success", "commits", "branch", "totalCommits", "error"}));
  EXPECT_EQ(unknown.json()["branch"], "nosuch");
  EXPECT_TRUE(unknown.json()["error"].get<std::string>().starts_with("Failed to get commit history: "));
}

TEST_P(GitEndpoints, CommitLogOfEmptyRepositoryFails) {
  // With no commit there is no branch name, so branch is empty, along with zero commits.
  sandbox.init();
  Reply reply = get("commits");
  Json answer = reply.json();
  EXPECT_FALSE(answer["success"]);
  EXPECT_EQ(answer["commits"], Json::array());
  EXPECT_EQ(answer["totalCommits"], 0);
  EXPECT_EQ(answer["branch"], "");
}

TEST_P(GitEndpoints, FileDiffComparesHeadWithTheWorkingCopy) {
  sandbox.standard();
  sandbox.write("a.txt", "changed\n");
  // With no commits named, both sides describe HEAD (c3): a.txt at c3 against the working copy.
  Reply reply = get("file-diff?file_path=a.txt");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.keys(), (std::vector<std::string>{"success", "originalContent", "modifiedContent", "originalCommit",
                                                    "modifiedCommit", "originalLabel", "modifiedLabel", "filePath"}));
  Json answer = reply.json();
  EXPECT_EQ(answer["originalContent"], "two\n");
  EXPECT_EQ(answer["modifiedContent"], "changed\n");
  EXPECT_EQ(answer["originalCommit"], answer["modifiedCommit"]);
  EXPECT_EQ(answer["originalCommit"]["hash"], sandbox.hash("c3"));
  EXPECT_EQ(answer["modifiedLabel"], "Working Directory");
  EXPECT_TRUE(answer["originalLabel"].get<std::string>().starts_with("c3 ("));
}

TEST_P(GitEndpoints, FileDiffSides) {
  sandbox.standard();
  sandbox.write("new.txt", "fresh\n");
  // bad.txt holds a byte that is not valid UTF-8.
  sandbox.write("bad.txt", "caf\xe9");
  const std::string c1 = sandbox.hash("c1");
  struct Case {
    std::string query;
    std::string original, modified, modified_label_prefix;
  };
  // An untracked file has empty original content. Two commit ids compare a.txt between c1 and c2.
  // to_commit=HEAD puts c3's text on both sides. A file whose bytes are not UTF-8 text shows empty
  // on both sides.
  const Case cases[] = {
      {"file_path=new.txt", "", "fresh\n", "Working Directory"},
      {"file_path=a.txt&from_commit=" + c1 + "&to_commit=" + sandbox.hash("c2"), "one\n", "two\n", "c2 ("},
      {"file_path=a.txt&to_commit=HEAD", "two\n", "two\n", "c3 ("},
      {"file_path=bad.txt", "", "", "Working Directory"},
  };
  for (const auto& c : cases) {
    Json answer = get("file-diff?" + c.query).json();
    EXPECT_EQ(answer["originalContent"], c.original) << c.query;
    EXPECT_EQ(answer["modifiedContent"], c.modified) << c.query;
    EXPECT_TRUE(answer["modifiedLabel"].get<std::string>().starts_with(c.modified_label_prefix)) << c.query;
  }
}

// A FIFO in the working copy (any agent command can make one) has no text:
// the diff answers at once instead of waiting for a writer.
TEST_P(GitEndpoints, FileDiffOfAFifoAnswersAtOnce) {
  sandbox.standard();
  const fs::path fifo = sandbox.repo() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Json answer;
  // answer is captured by reference so it can be checked after the call returns.
  ASSERT_TRUE(returns_promptly(fifo, [&] { answer = get("file-diff?file_path=pipe").json(); }));
  EXPECT_EQ(answer["modifiedContent"], "");
  EXPECT_EQ(answer["modifiedLabel"], "Working Directory");
}

TEST_P(GitEndpoints, FileDiffWithARevisionThatNamesNothing) {
  sandbox.standard();
  sandbox.write("a.txt", "changed\n");
  const bool library = GetParam() == Kind::Library;
  // One plain name and one short hex string that looks like an abbreviated id; neither names a
  // commit in the sandbox.
  for (const std::string to : {"nosuch", "abcdef"}) {
    Json answer = get("file-diff?file_path=a.txt&to_commit=" + to).json();
    // The library back end resolves a name it cannot find to HEAD (text and
    // record); an id that names no commit loses only the text. The git
    // program finds neither and shows the working copy with a placeholder.
    const bool head_text = library && to == "nosuch";
    EXPECT_EQ(answer["modifiedContent"], head_text ? "two\n" : "changed\n") << to;
    if (library) {
      EXPECT_EQ(answer["modifiedCommit"]["hash"], sandbox.hash("c3")) << to;
      EXPECT_TRUE(answer["modifiedLabel"].get<std::string>().starts_with("c3 (")) << to;
    } else {
      // The git program back end echoes the revision as the hash and labels it with "(Unknown)".
      EXPECT_EQ(answer["modifiedCommit"]["hash"], to);
      EXPECT_EQ(answer["modifiedLabel"], to + " (Unknown)");
    }
  }
}

TEST_P(GitEndpoints, FileDiffOriginalOnlyAndRefusedPaths) {
  sandbox.standard();
  // get_original=true gives the smaller answer with content, exists and commit, and the commit is
  // echoed as given.
  EXPECT_EQ(get("file-diff?file_path=a.txt&get_original=true&from_commit=" + sandbox.hash("c1")).body,
            R"({"success":true,"content":"one\n","exists":true,"commit":")" + sandbox.hash("c1") +
                R"(","filePath":"a.txt"})");
  // Without from_commit the commit is reported as "HEAD"; a file absent there gives success with
  // exists false and empty content.
  EXPECT_EQ(get("file-diff?file_path=gone.txt&get_original=true").body,
            R"({"success":true,"content":"","exists":false,"commit":"HEAD","filePath":"gone.txt"})");
  // A path leaving the working copy is refused in an answer that still has status 200.
  Reply escape = get("file-diff?file_path=../outside.txt");
  EXPECT_EQ(escape.status, 200u);
  EXPECT_EQ(escape.keys(), (std::vector<std::string>{"success", "error"}));
  EXPECT_TRUE(escape.json()["error"].get<std::string>().starts_with("Path validation failed: "));
}

TEST_P(GitEndpoints, CheckoutRefusals) {
  sandbox.standard();
  // A hash of only spaces counts as empty.
  EXPECT_EQ(post("checkout", R"({"commitHash":"  "})").body,
            R"({"success":false,"error":"Commit hash cannot be empty"})");
  EXPECT_EQ(post("checkout", R"({"commitHash":"0123456789012345678901234567890123456789"})").body,
            R"({"success":false,"error":"Commit hash does not exist"})");
  // An option-like value is answered as a missing commit, the same as an unknown forty-digit id.
  EXPECT_EQ(post("checkout", R"({"commitHash":"--orphan"})").body,
            R"({"success":false,"error":"Commit hash does not exist"})");
}

TEST_P(GitEndpoints, CheckoutStashesChangesFirst) {
  sandbox.standard();
  sandbox.write("c.txt", "local change\n");
  // c.txt has a local change, so the handler stashes it under a message containing "Auto-stash
  // before checkout" before switching HEAD to c1.
  Reply reply = post("checkout", R"({"commitHash":")" + sandbox.hash("c1") + R"("})");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.keys(), (std::vector<std::string>{"success", "commit", "message"}));
  EXPECT_EQ(reply.json()["message"], "Successfully switched to commit: c1");
  EXPECT_EQ(sandbox.git("rev-parse HEAD").substr(0, 40), sandbox.hash("c1"));
  EXPECT_NE(sandbox.git("stash list").find("Auto-stash before checkout"), std::string::npos);
}

// A checkout that fails after the automatic stash gives the changes back.
TEST_P(GitEndpoints, FailedCheckoutRestoresStashedChanges) {
  sandbox.standard();
  sandbox.git("rm -q a.txt");
  sandbox.commit("c4");                    // a.txt gone at HEAD
  sandbox.write("a.txt", "untracked\n");   // in the way of c1's a.txt
  sandbox.write("c.txt", "my work\n");     // a change the stash takes
  Reply reply = post("checkout", R"({"commitHash":")" + sandbox.hash("c1") + R"("})");
  // The git program back end's error is its own "Failed to checkout", which
  // names no cause the answer could tell.
  EXPECT_EQ(reply.body, GetParam() == Kind::Library
                            ? R"({"success":false,"error":"Unsaved changes conflict, please commit or discard changes first"})"
                            : R"({"success":false,"error":"Checkout failed"})");
  // HEAD stays at c4, c.txt has its change again and the stash list is empty, so the stash was
  // applied and dropped after the failure.
  EXPECT_EQ(sandbox.git("rev-parse HEAD").substr(0, 40), sandbox.hash("c4"));
  std::ifstream restored(sandbox.repo() / "c.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), "my work\n");
  EXPECT_EQ(sandbox.git("stash list"), "");
}

TEST_P(GitEndpoints, CleanupCountsWhatItCleared) {
  sandbox.standard();
  // One file is force-added and staged, and one is left untracked.
  sandbox.write("debug.log", "l");
  sandbox.git("add -f debug.log");
  sandbox.write("new.txt", "n");
  Reply reply = post("git-cleanup");
  // The counts are one cleared and one remaining, and the message repeats the cleared count.
  EXPECT_EQ(reply.body,
            R"({"success":true,"message":"Git cleanup completed. Cleared 1 status issues.","clearedCount":1,"remainingCount":1})");

  // With .git removed the same request fails, giving a "Git cleanup failed: " message and an error
  // key.
  std::filesystem::remove_all(sandbox.repo() / ".git");
  Reply failed = post("git-cleanup");
  EXPECT_EQ(failed.keys(), (std::vector<std::string>{"success", "message", "error"}));
  EXPECT_TRUE(failed.json()["message"].get<std::string>().starts_with("Git cleanup failed: "));
}

// kind_name turns each Kind into the test-name suffix, so failures show which back end ran.
INSTANTIATE_TEST_SUITE_P(Git, GitEndpoints, testing::Values(Kind::Library, Kind::Command),
                         [](const testing::TestParamInfo<Kind>& info) { return kind_name(info.param); });

}  // namespace
}  // namespace vq_test::git
