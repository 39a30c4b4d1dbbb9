/*
 * Tests the /file-list endpoint against both of its back ends: the external fd program and a walk
 * done in-process, chosen through USE_BINARY_TOOLS and PATH. The parameterized FileList suite
 * builds one project and checks that both back ends give the same ordering, exclusions and JSON
 * shape, apart from the differences the test names. FileListBackends covers the choice between
 * them: falling back when fd is missing or fails even its --version call, answering with fd's own
 * error when only the listing fails, joining fd output that arrives in pieces, and the walk's
 * handling of links and unreadable folders.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "infra/json/json.h"
#include "server/files/files_fixture.h"
#include "support/scoped_env.h"
#include "support/unprivileged.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using vq_infra::json::Json;

Json parse(const std::string& body) { return vq_infra::json::parse(body).value(); }

// Collects each node's path without a trailing '/', so both back ends can be compared against one
// expected list.
std::vector<std::string> paths(const Json& record) {
  std::vector<std::string> out;
  for (const auto& n : record["files"]) {
    std::string p = n["path"];
    if (p.ends_with('/')) p.pop_back();  // fd marks folders with a trailing "/"
    out.push_back(p);
  }
  return out;
}

// A folder on PATH holding one program named fd, made from a shell script.
class FakeFd {
 public:
  // Writes a /bin/sh script named fd; owner_all makes it executable for the user running the
  // tests.
  FakeFd(const fs::path& dir, const std::string& script) : dir_(dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "fd") << "#!/bin/sh\n" << script << "\n";
    fs::permissions(dir / "fd", fs::perms::owner_all);
  }
  // Puts the fake first with only the system folders after it, so no fd installed elsewhere can be
  // found.
  std::string path_value() const { return dir_.string() + ":/usr/bin:/bin"; }

 private:
  fs::path dir_;
};

// The project every listing test shares, and the expectation both back ends meet.
class FileList : public vq_test::FilesFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  FileList() {
    write("src/main.ts", "abc");
    write("src/deep/x.ts", "x");
    write(".env", "K=V");
    write(".github/ci.yml", "c");
    write("node_modules/pkg/index.js", "i");
    write("build/out.o", "o");
    write(".git/HEAD", "h");
    write("Readme.md", "r");
    fs::create_directories(project() / "empty");
    // `fd` must be found the way the server finds it; the set-up links it into .tools/bin.
    const std::string tools = std::string(VQ_SOURCE_DIR) + "/.tools/bin";
    env.set("PATH", tools + ":" + std::getenv("PATH"));
    // "library" forces the in-process walk by setting USE_BINARY_TOOLS to False; "fd" leaves the
    // variable unset so the fd on PATH is used.
    if (GetParam() == "library") env.set("USE_BINARY_TOOLS", "False");
    else env.unset("USE_BINARY_TOOLS");
  }
  vq_test::ScopedEnv env;
};

TEST_P(FileList, ListsFilesFoldersAndBothWithTheExclusions) {
  auto files = call("GET", "/projects/p1/file-list");
  ASSERT_EQ(files.status, 200u) << files.body;
  auto record = parse(files.body);
  // Sorted by name, not by path.
  EXPECT_EQ(paths(record), (std::vector<std::string>{"src/main.ts", "Readme.md", "src/deep/x.ts"}));
  EXPECT_EQ(record["total_count"], 3);
  EXPECT_EQ(record["project_id"], "p1");
  for (const auto& n : record["files"]) {
    EXPECT_FALSE(n.contains("lastModified"));
    EXPECT_FALSE(n.contains("size"));
    EXPECT_FALSE(n.contains("hasChildren"));
    EXPECT_EQ(n["id"], n["path"]);
  }

  // include_hidden brings in .env and .github, while .git, node_modules and build stay excluded;
  // include_metadata adds size, lastModified and isHidden.
  auto hidden = parse(call("GET", "/projects/p1/file-list?include_hidden=true&include_metadata=true").body);
  EXPECT_EQ(paths(hidden), (std::vector<std::string>{".env", ".github/ci.yml", "src/main.ts", "Readme.md",
                                                     "src/deep/x.ts"}));
  EXPECT_EQ(hidden["files"][0]["size"], 3);
  EXPECT_TRUE(hidden["files"][0].contains("lastModified"));
  EXPECT_TRUE(hidden["files"][0]["isHidden"].get<bool>());
  EXPECT_FALSE(hidden["files"][1]["isHidden"].get<bool>());

  auto both = parse(call("GET", "/projects/p1/file-list?entry_type=both&include_metadata=true").body);
  std::vector<std::string> got = paths(both);
  // The last three entries are the files, so everything before them is folders.
  std::vector<std::string> folders(got.begin(), got.end() - 3);
  // Folders by name: deep, empty, (the walk's own node for the project folder, "proj"), src.
  if (GetParam() == "library") {
    EXPECT_EQ(folders, (std::vector<std::string>{"src/deep", "empty", "", "src"}));
    EXPECT_EQ(both["files"][2]["name"], "proj");
    EXPECT_EQ(both["files"][2]["id"], "");
  } else {
    EXPECT_EQ(folders, (std::vector<std::string>{"src/deep", "empty", "src"}));
  }
  EXPECT_EQ(both["total_count"], both["files"].size());
  // The test expects hasChildren true and size 0 on every directory node, the empty folder
  // included.
  for (const auto& n : both["files"]) {
    if (n["type"] != "directory") continue;
    EXPECT_TRUE(n["hasChildren"].get<bool>());
    EXPECT_EQ(n["size"], 0);
  }
}

TEST_P(FileList, MetadataListingGolden) {
  // In the expected body, the backslash in this name becomes '/' in id and path but stays in name,
  // and the quote is JSON-escaped; the é name passes through as UTF-8, and its file is 2 bytes.
  write("src/q\"t\\.ts", "abc");
  write("src/été.md", "é");
  for (auto p : {"src/q\"t\\.ts", "src/été.md"}) vq_test::set_mtime(project() / p, 1740816930, 123'000'000);
  fs::remove(project() / "src/main.ts");
  fs::remove_all(project() / "src/deep");
  fs::remove(project() / "Readme.md");
  auto answer = call("GET", "/projects/p1/file-list?include_metadata=true");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.header("content-type"), "application/json");
  // Both files share one mtime, so one lastModified string with milliseconds and a +00:00 offset
  // serves both.
  const std::string t = "\"lastModified\":\"2025-03-01T08:15:30.123+00:00\"";
  EXPECT_EQ(answer.body,
            "{\"success\":true,\"project_id\":\"p1\",\"files\":["
            "{\"id\":\"src/q\\\"t/.ts\",\"name\":\"q\\\"t\\\\.ts\",\"type\":\"file\",\"path\":\"src/q\\\"t/.ts\","
            "\"isHidden\":false," + t + ",\"size\":3},"
            "{\"id\":\"src/été.md\",\"name\":\"été.md\",\"type\":\"file\",\"path\":\"src/été.md\","
            "\"isHidden\":false," + t + ",\"size\":2}],\"total_count\":2}");
}

TEST_P(FileList, RefusesAnUnknownEntryType) {
  // Matching is case-sensitive, and only the three full words are accepted.
  for (auto type : {"Files", "dirs"}) {
    auto answer = call("GET", std::string("/projects/p1/file-list?entry_type=") + type);
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body,
              std::string("Invalid entry_type: ") + type + ". Must be 'files', 'directories', or 'both'");
  }
}

// Each FileList test runs once per back end, and GetParam returns the name given here.
INSTANTIATE_TEST_SUITE_P(Backends, FileList, ::testing::Values("fd", "library"));

class FileListBackends : public vq_test::FilesFixture {
 protected:
  FileListBackends() {
    write("a.txt", "a");
    // A plain file named build checks that excluding by name applies to folders only.
    write("build", "a file named like an excluded folder");
    env.unset("USE_BINARY_TOOLS");
  }
  vq_test::ScopedEnv env;
};

TEST_F(FileListBackends, WalkListsFilesNamedLikeExcludedFoldersAndNeverLinks) {
  env.set("USE_BINARY_TOOLS", "false");
  fs::create_symlink("a.txt", project() / "link.txt");
  fs::create_directories(base() / "elsewhere/inner");
  fs::create_symlink(base() / "elsewhere", project() / "dir_link");
  auto record = parse(call("GET", "/projects/p1/file-list?entry_type=both").body);
  // The walk lists the project node itself as an empty path and includes the file build; it leaves
  // out both the link to a file and the link to an outside folder.
  EXPECT_EQ(paths(record), (std::vector<std::string>{"", "a.txt", "build"}));
}

TEST_F(FileListBackends, FallsBackToTheWalkWhenFdIsMissingOrBroken) {
  const FakeFd broken(base() / "broken", "exit 3");
  // A PATH without fd and an fd that exits 3 on every call, --version included, both fall back to
  // the walk and give the same list.
  for (const std::string& path_value : {std::string("/nonexistent"), broken.path_value()}) {
    env.set("PATH", path_value);
    auto answer = call("GET", "/projects/p1/file-list");
    ASSERT_EQ(answer.status, 200u) << path_value << ": " << answer.body;
    EXPECT_EQ(paths(parse(answer.body)), (std::vector<std::string>{"a.txt", "build"}));
  }
}

TEST_F(FileListBackends, FdFailuresAreAnsweredWithItsError) {
  // This fd answers --version but fails the listing, so it is still the one chosen, and its stderr
  // becomes the 500 body.
  const FakeFd failing(base() / "failing", "[ \"$1\" = --version ] && exit 0\necho 'boom on stderr' >&2\nexit 1");
  env.set("PATH", failing.path_value());
  auto answer = call("GET", "/projects/p1/file-list");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, "fd command failed: boom on stderr\n");
}

TEST_F(FileListBackends, FdOutputReadInPiecesMakesTheSameNodes) {
  // Lines split across writes, a CRLF ending, a name that is not UTF-8, an
  // unterminated last line; each node as the whole output would give it.
  const FakeFd pieces(base() / "pieces",
                      "printf 'sub/B.t'; sleep 0.05; printf 'xt\\nc\\r\\nbad\\377name\\n'; sleep 0.05; printf 'last'");
  env.set("PATH", pieces.path_value());
  auto answer = call("GET", "/projects/p1/file-list");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const Json record = parse(answer.body);
  // The invalid byte is replaced by U+FFFD, the CR is dropped from c, and nodes are sorted by
  // name, so the name B.txt comes first.
  EXPECT_EQ(paths(record), (std::vector<std::string>{"sub/B.txt", "bad\xEF\xBF\xBDname", "c", "last"}));
  EXPECT_EQ(record["files"][0]["name"], "B.txt");
  EXPECT_EQ(record["total_count"], 4);
}

TEST_F(FileListBackends, WalkErrorsEndTheListing) {
  if (!vq_test::run_without_root_privileges()) return;  // root reads everything: a child without that power runs it
  env.set("USE_BINARY_TOOLS", "false");
  fs::create_directories(project() / "locked");
  fs::permissions(project() / "locked", fs::perms::none);
  auto answer = call("GET", "/projects/p1/file-list");
  // Permissions are restored before the checks, so the folder can be removed afterwards even if an
  // expectation fails.
  fs::permissions(project() / "locked", fs::perms::owner_all);
  EXPECT_EQ(answer.status, 500u);
  EXPECT_TRUE(answer.body.starts_with("Failed to walk directory: ")) << answer.body;
}

}  // namespace
