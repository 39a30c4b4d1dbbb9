// The pieces around the back ends: error texts, the JSON of the records,
// commit dates, status parsing, back-end selection, clone URLs, the checkout
// answer table, blank tests, the project path check and the start-up steps.
#include <fstream>

#include "git_sandbox.h"
#include "infra/log/log.h"
#include "server/services/files/path_check.h"
#include "server/services/git/git2_support.h"
#include "server/services/git/operations.h"
#include "server/services/git/startup.h"

namespace vq_test::git {
namespace {

// The cases show that the class part appears only for classes that have a name (class 0 and class
// 35 add nothing) and the code part only for a specific code: -1 appears in no expected text, and
// the unnamed -99 leaves just the class part.
TEST(GitErrorText, NamesClassAndSpecificCodeOnly) {
  struct Case {
    int klass, code;
    std::string text;
  };
  const Case cases[] = {
      {4, -3, "m; class=Reference (4); code=NotFound (-3)"},
      {0, -1, "m"},
      {35, -1, "m"},  // past the named classes
      {3, -12, "m; class=Invalid (3); code=InvalidSpec (-12)"},
      {20, -13, "m; class=Checkout (20); code=Conflict (-13)"},
      {34, -99, "m; class=Http (34)"},
  };
  for (const auto& c : cases) EXPECT_EQ(svc::format_libgit2_error("m", c.klass, c.code), c.text);
}

// The record starts with no timestamp, so the first dump checks that the optional key is left out
// rather than written as null. Setting it afterwards checks that it comes last, after date.
TEST(GitRecordsJson, KeysInWireOrderAndAbsentTimestampLeftOut) {
  svc::CommitInfo commit{"h", "m", "a", "d", std::nullopt};
  EXPECT_EQ(svc::to_json(commit).dump(), R"({"hash":"h","message":"m","author":"a","date":"d"})");
  commit.timestamp = "5";
  EXPECT_EQ(svc::to_json(commit).dump(), R"({"hash":"h","message":"m","author":"a","date":"d","timestamp":"5"})");
}

// Commits written with libgit2 so the committer time can be anything.
std::string commit_at(const fs::path& repo, git_time_t when, int offset_minutes, const char* message) {
  git_repository* r = nullptr;
  EXPECT_EQ(git_repository_open(&r, repo.c_str()), 0);
  git_index* index = nullptr;
  // The index of a freshly initialised sandbox repository holds nothing, so the tree written from
  // it is empty and only the time and message differ between the commits this makes.
  git_repository_index(&index, r);
  git_oid tree_id, id;
  git_index_write_tree(&tree_id, index);
  git_tree* tree = nullptr;
  git_tree_lookup(&tree, r, &tree_id);
  git_signature* sig = nullptr;
  // Author and committer share this one signature, so the committer time the backend reads is
  // exactly `when`, and `offset_minutes` is only the zone stored beside it.
  git_signature_new(&sig, "N", "n@example.com", when, offset_minutes);
  // A null reference name leaves HEAD where it is, and zero parents make each commit a root
  // commit, so the test finds it only through the returned id.
  EXPECT_EQ(git_commit_create(&id, r, nullptr, sig, sig, nullptr, message, tree, 0, nullptr), 0);
  // The buffer has room for the 40 hex digits plus the terminating NUL that git_oid_tostr writes.
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &id);
  git_signature_free(sig);
  git_tree_free(tree);
  git_index_free(index);
  git_repository_free(r);
  return hex;
}

TEST(GitCommitInfo, DateIsCommitterTimeInUtcAndFirstLineOfMessage) {
  Sandbox s;
  s.init();
  svc::Git2Backend backend;
  struct Case {
    git_time_t when;
    int offset;
    const char* message;
    std::string date, timestamp, subject;
  };
  // Worked example: 90061 is 86400 + 3600 + 60 + 1, so 1970-01-02 01:01:01. The 300-minute offset
  // does not change it because the date is shown in UTC. The subject ends before "\r\n" with no
  // carriage return left over, and an empty message gives an empty subject.
  const Case cases[] = {
      {90061, 300, "first line\r\nbody", "1970-01-02 01:01:01", "90061", "first line"},
      {0, -60, "no line feed", "1970-01-01 00:00:00", "0", "no line feed"},
      {1577836800, 0, "", "2020-01-01 00:00:00", "1577836800", ""},
  };
  for (const auto& c : cases) {
    const std::string id = commit_at(s.repo(), c.when, c.offset, c.message);
    auto info = run_async(backend.get_commit_info(s.repo(), id));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->date, c.date);
    // The timestamp is the raw committer seconds as decimal text, independent of the formatted
    // date.
    EXPECT_EQ(info->timestamp, c.timestamp);
    EXPECT_EQ(info->message, c.subject);
    // The author is the signature's name and email joined as "name <email>".
    EXPECT_EQ(info->author, "N <n@example.com>");
  }
}

// libgit2 cannot store a time before 1970 in a commit, so the formatting is
// checked by itself for those.
TEST(GitCommitInfo, DatesBeforeTheEpochAndOutOfRange) {
  namespace git2 = vq_server::services::git::git2;
  EXPECT_EQ(git2::format_commit_time(-1), "1969-12-31 23:59:59");
  // -62167219200 is the first second of year 0 and is still formatted. One second earlier, and the
  // first second of year 10000 at 253402300800, fall back to "timestamp: " followed by the raw
  // number.
  EXPECT_EQ(git2::format_commit_time(-62167219200), "0000-01-01 00:00:00");
  EXPECT_EQ(git2::format_commit_time(-62167219201), "timestamp: -62167219201");
  EXPECT_EQ(git2::format_commit_time(253402300800), "timestamp: 253402300800");
}

TEST(GitCommit, WithoutAnyIdentityUsesTheAgent) {
  Sandbox s;
  // The constructor wrote the only user identity into this file. With it gone and the environment
  // identity variables unset, the commit has nothing to take an author from except the agent
  // constants.
  std::filesystem::remove(s.home() / ".gitconfig");
  s.env().unset("GIT_AUTHOR_NAME").unset("GIT_AUTHOR_EMAIL").unset("EMAIL");
  s.init();
  s.write("x.txt", "x");
  svc::Git2Backend backend;
  ASSERT_TRUE(run_async(backend.stage_all(s.repo())));
  auto id = run_async(backend.commit(s.repo(), "by the agent"));
  ASSERT_TRUE(id) << id.error().message();
  auto info = run_async(backend.get_commit_info(s.repo(), *id));
  EXPECT_EQ(info->author, std::string(svc::kAgentName) + " <" + svc::kAgentEmail + ">");
}

TEST(PorcelainStatus, ReadsNulSeparatedEntries) {
  using std::string_literals::operator""s;
  struct Case {
    std::string output, json;
  };
  const Case cases[] = {
      {"R  new name\0old name\0"s,
       R"({"branch":"","staged":[{"path":"new name","status":"R"}],"unstaged":[],"untracked":[],"hasChanges":true,"hasRemote":false})"},
      {"MM a.txt\0?? dir/\0"s,
       R"({"branch":"","staged":[{"path":"a.txt","status":"M"}],"unstaged":[{"path":"a.txt","status":"M"}],"untracked":["dir/"],"hasChanges":true,"hasRemote":false})"},
      {" D  spaced \0A  x\0"s,
       R"({"branch":"","staged":[{"path":"x","status":"A"}],"unstaged":[{"path":" spaced ","status":"D"}],"untracked":[],"hasChanges":true,"hasRemote":false})"},
      {"M \0"s, R"({"branch":"","staged":[],"unstaged":[],"untracked":[],"hasChanges":false,"hasRemote":false})"},
      {""s, R"({"branch":"","staged":[],"unstaged":[],"untracked":[],"hasChanges":false,"hasRemote":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(svc::to_json(svc::parse_porcelain_status(c.output)).dump(), c.json);
}

TEST(GitBackendSelection, FollowsGitBackendOnEveryCall) {
  struct Case {
    const char* value;  // nullptr: unset
    bool command;
  };
  // Only "command" in any letter case and "Binary" pick the command back end. Surrounding spaces
  // are not trimmed, and an unset, empty or other value picks the library.
  const Case cases[] = {{nullptr, false}, {"", false},       {"git", false},    {"library", false},
                        {" command", false}, {"command ", false}, {"command", true}, {"COMMAND", true},
                        {"Binary", true}};
  for (const auto& c : cases) {
    // A fresh ScopedEnv per case restores the environment after each iteration, so one case's
    // value never carries into the next.
    ScopedEnv env;
    if (c.value) env.set("GIT_BACKEND", c.value);
    else env.unset("GIT_BACKEND");
    // The back end is created after the variable changes, which shows the choice is made on each
    // call rather than once.
    auto backend = svc::create_git_backend();
    EXPECT_EQ(dynamic_cast<svc::CommandBackend*>(backend.get()) != nullptr, c.command)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(CloneUrl, OnlyUsualTransports) {
  // Accepted are http and https in any letter case, ssh, the scp-like form, absolute paths and
  // file URLs. Refused are the ext:: and fd:: helper forms, anything starting with '-' that the
  // git program could read as an option, the empty string and unknown schemes.
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/r.git", true}, {"HTTP://example.com/r.git", true}, {"ssh://git@host/r", true},
      {"git@github.com:o/r.git", true},    {"/srv/repos/r.git", true},          {"file:///srv/r.git", true},
      {"ext::sh -c id", false},            {"fd::3", false},                    {"-u", false},
      {"--upload-pack=x", false},          {"", false},                         {"gopher://x/r", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(svc::check_clone_url(url).has_value(), allowed) << url;
}

TEST(CheckoutFailureText, FirstMatchingRowWins) {
  // The first row's text contains both "conflict" and "pathspec" yet maps to the invalid-hash
  // answer, so the pathspec row is tried first. "Not Found" in capitals falls through to the
  // generic text, so the match is case-sensitive.
  const std::pair<const char*, const char*> cases[] = {
      {"conflict and pathspec", "Invalid commit hash"},
      {"object not found", "Invalid commit hash"},
      {"fatal: not a git repository", "Project not initialized as git repository"},
      {"would be overwritten by checkout", "Unsaved changes conflict, please commit or discard changes first"},
      {"1 conflict prevents checkout", "Unsaved changes conflict, please commit or discard changes first"},
      {"Not Found", "Checkout failed"},
      {"Failed to checkout", "Checkout failed"},
  };
  for (auto [error, text] : cases) EXPECT_EQ(svc::checkout_failure_text(error), text) << error;
}

TEST(Blank, UnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(svc::is_blank(""));
  EXPECT_TRUE(svc::is_blank(" \t\r\n"));
  // No-break space, ideographic space and line separator count as white space here, not only
  // ASCII.
  EXPECT_TRUE(svc::is_blank("\u00a0\u3000\u2028"));
  EXPECT_FALSE(svc::is_blank(" x "));
  EXPECT_FALSE(svc::is_blank("\u200b"));  // zero-width space is not white space
  // A byte that is not valid UTF-8 makes the text non-blank.
  EXPECT_FALSE(svc::is_blank("\xff"));
}

// Layout: p/a.txt, outside.txt beside p, p/up linking to p's parent and p/dangling pointing at a
// missing file.
TEST(ProjectPathCheck, ExistingByRealPlaceNewByText) {
  TempDir dir;
  const fs::path project = dir.path() / "p";
  dir.write("p/a.txt", "a");
  dir.write("outside.txt", "o");
  fs::create_directory_symlink(dir.path(), project / "up");
  fs::create_symlink(dir.path() / "missing-target", project / "dangling");
  struct Case {
    fs::path path;
    std::string error;  // empty: accepted
  };
  // Paths that exist are resolved and judged by where they really are, so p/../outside.txt and
  // p/up/outside.txt are traversal. Paths that do not exist are judged by their text, where any
  // '..' is refused, so p/sub/../a.txt fails because p/sub does not exist even though p/a.txt
  // does. A new path outside the project gets the separate "not under" message.
  const Case cases[] = {
      {project / "a.txt", ""},
      {project / "sub" / ".." / "a.txt", "Path contains '..' component which is not allowed"},
      {project / "dir-free" / ".." / "a.txt", "Path contains '..' component which is not allowed"},
      {project / "new" / "file.txt", ""},
      {project / "new" / ".." / ".." / "x", "Path contains '..' component which is not allowed"},
      {project / ".." / "outside.txt", "Path traversal detected: '" + (project / "../outside.txt").string() + "' is outside project directory"},
      {project / "up" / "outside.txt", "Path traversal detected: '" + (project / "up/outside.txt").string() + "' is outside project directory"},
      // A dangling link is judged by where writing through it would land.
      {project / "dangling", "Path traversal detected: '" + (project / "dangling").string() + "' is outside project directory"},
      {dir.path() / "elsewhere.txt", "Path '" + (dir.path() / "elsewhere.txt").string() + "' is not under project directory"},
  };
  for (const auto& c : cases) {
    auto result = vq_server::services::files::validate_project_path(c.path, project);
    EXPECT_EQ(result ? std::string() : result.error(), c.error) << c.path;
  }
  // A project directory that does not exist is itself an error, before the path is judged.
  EXPECT_EQ(vq_server::services::files::validate_project_path(project / "a.txt", dir.path() / "gone").error(),
            "Failed to canonicalize project path");
}

std::string read(const fs::path& path) {
  // Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each TEST_P runs once per back end. The Sandbox member is constructed before SetUp, so the
// variable lands in its scoped environment.
class GitStartup : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { sandbox.env().set("GIT_BACKEND", GetParam() == Kind::Command ? "command" : "library"); }
  // The git program prints the value with a trailing newline, which is why the expectations below
  // end in "\n".
  std::string global(const std::string& key) { return sandbox.sh("git config --global --get " + key, sandbox.root()); }
  Sandbox sandbox;
};

TEST_P(GitStartup, SetsQuotingAndTheServersIgnoreFile) {
  // Stale content already in the file is replaced, not appended to.
  sandbox.sh("echo stale > .qx-gitignore", sandbox.home());
  run_async(svc::init_git_settings());
  EXPECT_EQ(global("core.quotepath"), "false\n");
  EXPECT_EQ(global("core.excludesFile"), "~/.qx-gitignore\n");
  EXPECT_EQ(read(sandbox.home() / ".qx-gitignore"), ".coding-agent\n.velquin/\n.nfs*\n");
}

// A user's own global excludes file keeps working after ours replaces it in
// core.excludesFile, also on every later start.
TEST_P(GitStartup, KeepsTheRulesOfAnEarlierExcludesFile) {
  sandbox.sh("printf '*.swp\\nsecret/\\n' > my-ignore && git config --global core.excludesFile '~/my-ignore'",
             sandbox.home());
  // The server's own three entries come first, then a marker naming the previous excludes file,
  // then that file's rules.
  const std::string expected = ".coding-agent\n.velquin/\n.nfs*\n# Rules kept from the previous core.excludesFile: ~/my-ignore\n*.swp\nsecret/\n";
  run_async(svc::init_git_settings());
  EXPECT_EQ(read(sandbox.home() / ".qx-gitignore"), expected);
  // A second start, when core.excludesFile already points at the server's own file, must not add
  // the kept rules again or lose them.
  run_async(svc::init_git_settings());
  EXPECT_EQ(read(sandbox.home() / ".qx-gitignore"), expected);
  EXPECT_EQ(global("core.excludesFile"), "~/.qx-gitignore\n");

  // The repository is built after start-up, so the clean status shows the git program honouring
  // both the kept rules (*.swp, secret/) and the server's own entries (.velquin/).
  sandbox.standard();
  sandbox.write("notes.swp", "x");
  sandbox.write("secret/key", "x");
  sandbox.write(".velquin/state", "x");
  EXPECT_EQ(sandbox.git("status --porcelain"), "");
}

TEST_P(GitStartup, GitsDefaultIgnoreFileIsKeptToo) {
  // git reads $XDG_CONFIG_HOME/git/ignore when no core.excludesFile is set, so its rules are
  // carried over in the same way.
  fs::create_directories(sandbox.xdg() / "git");
  std::ofstream(sandbox.xdg() / "git" / "ignore") << "*.tmp\n";
  run_async(svc::init_git_settings());
  EXPECT_NE(read(sandbox.home() / ".qx-gitignore").find("\n*.tmp\n"), std::string::npos);
}

// Test names end in Library or Command through kind_name.
INSTANTIATE_TEST_SUITE_P(Git, GitStartup, testing::Values(Kind::Library, Kind::Command),
                         [](const testing::TestParamInfo<Kind>& info) { return kind_name(info.param); });

TEST(GitStartupWithoutGit, WarnsAndStillWritesTheIgnoreFile) {
  Sandbox sandbox;
  // PATH names a directory that does not exist, so the git program cannot be found.
  // init_git_settings must still return and write the ignore file.
  sandbox.env().set("GIT_BACKEND", "command").set("PATH", (sandbox.root() / "no-bin").string());
  run_async(svc::init_git_settings());
  EXPECT_EQ(read(sandbox.home() / ".qx-gitignore"), ".coding-agent\n.velquin/\n.nfs*\n");
}

}  // namespace
}  // namespace vq_test::git
