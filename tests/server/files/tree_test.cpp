/*
 * Tests the file-tree service on two levels: the LazyNodes sorter and the rfc3339_utc formatter
 * are called directly, and the full-tree, lazy-level and refresh endpoints are called through the
 * FilesFixture's call(). Files are written into the project and their modification times are
 * pinned with set_mtime, so whole answer bodies can be compared byte for byte. The parse and names
 * helpers turn a body into JSON and a node list into its names. The golden bodies fix the JSON
 * field order, the sort order, hidden flags, ids, and the exact refusal statuses and texts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "infra/json/json.h"
#include "server/files/files_fixture.h"
#include "server/services/files/common.h"
#include "server/services/files/tree.h"

namespace {

namespace fs = std::filesystem;
namespace svc = vq_server::services::files;
using vq_infra::json::Json;
using vq_test::set_mtime;

// value() is taken without a check, so the body is assumed to be JSON.
Json parse(const std::string& body) { return vq_infra::json::parse(body).value(); }

// Collects each node's name in listing order, so a sort order can be compared as a single vector.
std::vector<std::string> names(const Json& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n["name"].get<std::string>());
  return out;
}

// Uses FilesFixture unchanged; the subclass only gives the suite its name.
class Tree : public vq_test::FilesFixture {};

TEST(TreeSort, FoldersFirstThenUnicodeLowerCaseBytesStable) {
  svc::LazyNodes nodes;
  for (auto [name, dir] : std::vector<std::pair<std::string, bool>>{
           {"b.txt", false}, {"Readme", false}, {"A.txt", false}, {"src", true}, {"README", false},
           {"Docs", true}, {"Äpfel", false}, {"zeta", false}, {"ÉCOLE", true}, {"école", true}})
    nodes.add("dir/" + name, name, dir, std::nullopt, std::nullopt);
  // Folders go first, then names compared byte by byte after lower-casing; each path travels with
  // its name.
  nodes.sort();
  std::vector<std::string> order;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    order.emplace_back(nodes.name(i));
    // Checks that every path moved along with its name, so the sort reorders whole entries rather
    // than names alone.
    EXPECT_EQ(nodes.path(i), "dir/" + order.back());
  }
  // "äpfel" and "école" sort after ASCII letters by their UTF-8 bytes; equal
  // lower-cased names keep their incoming order.
  EXPECT_EQ(order, (std::vector<std::string>{"Docs", "src", "ÉCOLE", "école", "A.txt", "b.txt", "Readme", "README",
                                             "zeta", "Äpfel"}));

  // Two listings joined (files, then folders) sort as one.
  svc::LazyNodes files, folders;
  for (auto [name, dir] : std::vector<std::pair<std::string, bool>>{
           {"readme", false}, {"src", true}, {"A.txt", false}, {"Src", true}, {"a.TXT", false}, {"lib", true}})
    (dir ? folders : files).add(name, name, dir, std::nullopt, std::nullopt);
  // append leaves the folders after the files in storage, so sort still has to move them to the
  // front.
  files.append(folders);
  files.sort();
  std::vector<std::string> joined;
  for (std::size_t i = 0; i < files.size(); ++i) joined.emplace_back(files.name(i));
  // src comes before Src, and A.txt before a.TXT, only because they were added in that order: each
  // pair is equal once lower-cased.
  EXPECT_EQ(joined, (std::vector<std::string>{"lib", "src", "Src", "A.txt", "a.TXT", "readme"}));

  // Long names that share their first bytes, and repeated names in a large listing.
  svc::LazyNodes long_names;
  for (std::string name : {"abcdefghij", "ABCDEFGH", "abcdefghi", "Abcdefg", "abcdefgh_b", "ABCDEFGH_a"})
    long_names.add(name, name, false, std::nullopt, std::nullopt);
  for (int i = 0; i < 3; ++i)
    long_names.add("d" + std::to_string(i) + "/abcdefg", "abcdefg", false, std::nullopt, std::nullopt);
  long_names.sort();
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < long_names.size(); ++i) paths.emplace_back(long_names.path(i));
  // Lower-cased, a name that is a prefix of another sorts first, and '_' (0x5F) sorts before 'i'
  // (0x69), so abcdefgh_a and abcdefgh_b fall between abcdefgh and abcdefghi. Abcdefg and the
  // three abcdefg paths are equal and keep their insertion order.
  EXPECT_EQ(paths, (std::vector<std::string>{"Abcdefg", "d0/abcdefg", "d1/abcdefg", "d2/abcdefg", "ABCDEFGH",
                                             "ABCDEFGH_a", "abcdefgh_b", "abcdefghi", "abcdefghij"}));
}

TEST(TreeTime, Rfc3339KeepsTheShortestExactFraction) {
  EXPECT_EQ(svc::rfc3339_utc(1740816930, 0), "2025-03-01T08:15:30+00:00");
  // Nanoseconds are written with 3, 6 or 9 digits, whichever is the fewest that loses nothing:
  // 123'000'000 becomes .123, 123'456'000 becomes .123456, and zero drops the fraction entirely.
  EXPECT_EQ(svc::rfc3339_utc(1740816930, 123'000'000), "2025-03-01T08:15:30.123+00:00");
  EXPECT_EQ(svc::rfc3339_utc(1740816930, 123'456'000), "2025-03-01T08:15:30.123456+00:00");
  EXPECT_EQ(svc::rfc3339_utc(1740816930, 123'456'789), "2025-03-01T08:15:30.123456789+00:00");
  // The date arithmetic agrees with gmtime across leap days, centuries and the edges of four-digit years.
  for (std::int64_t seconds : {0LL, 59LL, 951782400LL, 951868799LL, 978307199LL, 4107542399LL, 4107628800LL,
                               253402300799LL, 253402300800LL, -1LL, -62135596800LL}) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r is the reference. The value -1 must come out as 23:59:59 on the day before the
    // epoch, which takes floor division rather than truncation.
    gmtime_r(&t, &tm);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    EXPECT_EQ(svc::rfc3339_utc(seconds, 0), expected) << seconds;
  }
}

TEST_F(Tree, FullTreeGolden) {
  write("src/main.rs", "fn main() {}");
  write(".env", "K=V");
  write(".git/HEAD", "ref");
  fs::create_directories(project() / "empty");
  fs::create_directories(project() / "only_git/.git");
  // A relative link to src. The golden body lists it as a file of size 3, the length of its target
  // text, so the listing does not follow links.
  fs::create_symlink("src", project() / "link_to_src");
  for (auto p : {"src/main.rs", ".env", "src", "empty", "only_git", "link_to_src"})
    set_mtime(project() / p, 1740816930, 123'000'000);

  auto answer = call("GET", "/projects/p1/files");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.header("content-type"), "application/json");
  // 123'000'000 ns shows here as .123 and ends each id as 123: the id is the path, an underscore,
  // then seconds times 1000 plus milliseconds (1740816930 * 1000 + 123).
  const std::string t = "\"lastModified\":\"2025-03-01T08:15:30.123+00:00\"";
  // Folders come first, then files, and .env sorts before link_to_src. .git folders are left out
  // entirely, so only_git, like empty, carries no children key. Folder nodes put children before
  // isHidden, while file nodes put size there.
  EXPECT_EQ(answer.body,
            "{\"success\":true,\"fileTree\":["
            "{\"id\":\"empty_1740816930123\",\"name\":\"empty\",\"type\":\"directory\",\"path\":\"empty\","
            "\"isHidden\":false," + t + "},"
            "{\"id\":\"only_git_1740816930123\",\"name\":\"only_git\",\"type\":\"directory\",\"path\":\"only_git\","
            "\"isHidden\":false," + t + "},"
            "{\"id\":\"src_1740816930123\",\"name\":\"src\",\"type\":\"directory\",\"path\":\"src\",\"children\":["
            "{\"id\":\"src/main.rs_1740816930123\",\"name\":\"main.rs\",\"type\":\"file\",\"path\":\"src/main.rs\","
            "\"size\":12,\"isHidden\":false," + t + "}],\"isHidden\":false," + t + "},"
            "{\"id\":\".env_1740816930123\",\"name\":\".env\",\"type\":\"file\",\"path\":\".env\",\"size\":3,"
            "\"isHidden\":true," + t + "},"
            "{\"id\":\"link_to_src_1740816930123\",\"name\":\"link_to_src\",\"type\":\"file\",\"path\":\"link_to_src\","
            "\"size\":3,\"isHidden\":false," + t + "}]}");
}

TEST_F(Tree, FullTreeFoldersAndRefusals) {
  write("src/a/b.ts", "x");
  write("file.txt", "x");
  auto sub = parse(call("GET", "/projects/p1/files?parent_path=src&refresh=true").body);
  ASSERT_EQ(sub["fileTree"].size(), 1u);
  // Node paths stay relative to the project root, not to parent_path.
  EXPECT_EQ(sub["fileTree"][0]["path"], "src/a");
  EXPECT_EQ(sub["fileTree"][0]["children"][0]["path"], "src/a/b.ts");

  // A missing folder, or a file given as the parent, answers 200 with an empty tree; the lazy
  // endpoint answers 404 for the same queries.
  for (auto query : {"parent_path=missing", "parent_path=file.txt"}) {
    auto answer = call("GET", std::string("/projects/p1/files?") + query);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "{\"success\":true,\"fileTree\":[]}") << query;
  }
  auto outside = call("GET", "/projects/p1/files?parent_path=../other");
  // A parent_path containing '..' is refused with 400.
  EXPECT_EQ(outside.status, 400u);
  EXPECT_TRUE(outside.body.starts_with("Path validation failed: ")) << outside.body;
  auto bad = call("GET", "/projects/p1/files?refresh=1");
  EXPECT_EQ(bad.status, 400u);
  // Only the literal words true and false are accepted for refresh, and the body repeats the query
  // deserializer's message word for word.
  EXPECT_EQ(bad.body, "Failed to deserialize query string: provided string was not `true` or `false`");
}

TEST_F(Tree, LazyLevelGoldenAndFlags) {
  write("src/a.ts", "abc");
  write(".github/ci.yml", "x");
  write("hidden_only/.env", "x");
  write("git_only/.git/HEAD", "x");
  for (auto p : {"src/a.ts", "src", ".github", "hidden_only", "git_only"}) set_mtime(project() / p, 1740816930);
  // 500 ns needs all nine fraction digits to stay exact, so it prints as .000000500.
  set_mtime(project() / "src/a.ts", 1740816930, 500);

  auto answer = call("GET", "/projects/p7/file-tree-lazy?parent_path=src");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // The lazy form differs from the full tree: the id is the bare path with no time, and
  // lastModified and size come after isHidden.
  EXPECT_EQ(answer.body,
            "{\"success\":true,\"parent_path\":\"src\",\"children\":[{\"id\":\"src/a.ts\",\"name\":\"a.ts\","
            "\"type\":\"file\",\"path\":\"src/a.ts\",\"isHidden\":false,"
            "\"lastModified\":\"2025-03-01T08:15:30.000000500+00:00\",\"size\":3}],\"total_count\":1,"
            "\"project_id\":\"p7\"}");

  auto top = parse(call("GET", "/projects/p1/file-tree-lazy?max_depth=5").body);
  // Only the root's own entries come back, even with max_depth=5, and hidden .github is listed by
  // default.
  EXPECT_EQ(names(top["children"]), (std::vector<std::string>{".github", "git_only", "hidden_only", "src"}));
  EXPECT_EQ(top["total_count"], 4);
  std::map<std::string, bool> has_children;
  for (const auto& n : top["children"]) has_children[n["name"]] = n["hasChildren"];
  // git_only holds nothing but .git, which is never listed, so it reports no children; hidden_only
  // counts because hidden entries are included by default.
  EXPECT_EQ(has_children, (std::map<std::string, bool>{
                              {".github", true}, {"git_only", false}, {"hidden_only", true}, {"src", true}}));

  // With hidden entries excluded, .github drops out and hidden_only loses its only child. With
  // metadata off, the time and size keys are omitted rather than set to null.
  auto visible = parse(call("GET", "/projects/p1/file-tree-lazy?include_hidden=false&include_metadata=false").body);
  EXPECT_EQ(names(visible["children"]), (std::vector<std::string>{"git_only", "hidden_only", "src"}));
  for (const auto& n : visible["children"]) {
    EXPECT_FALSE(n.contains("lastModified"));
    EXPECT_FALSE(n.contains("size"));
    // src still holds a.ts, so it is the one node allowed to keep hasChildren true.
    if (n["name"] != "src") {
      EXPECT_FALSE(n["hasChildren"].get<bool>()) << n["name"];
    }
  }
}

TEST_F(Tree, LazyLevelRefusals) {
  write("file.txt", "x");
  const struct {
    std::string query;
    unsigned status;
    std::string body;
  } cases[] = {
      {"parent_path=missing", 404, "Directory not found"},
      {"parent_path=file.txt", 404, "Directory not found"},
      {"parent_path=../x", 400, "Path validation failed: Path contains '..' component which is not allowed"},
      {"max_depth=4294967296", 400, "Failed to deserialize query string: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto answer = call("GET", "/projects/p1/file-tree-lazy?" + c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
  }
  // 4294967295 is accepted and one more is refused, which is the range of an unsigned 32-bit
  // max_depth.
  EXPECT_EQ(call("GET", "/projects/p1/file-tree-lazy?max_depth=4294967295").status, 200u);
}

TEST_F(Tree, RefreshAnswersTheSameAndNeedsTheProject) {
  auto answer = call("POST", "/projects/p1/files/refresh");
  EXPECT_EQ(answer.body, "{\"success\":true,\"message\":\"Files refreshed successfully\"}");
  // With an explicitly empty header list the project directory name is absent, which gives 400; a
  // name that matches no folder gives 404.
  auto missing = call("POST", "/projects/p1/files/refresh", {}, {});
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, "Missing project directory name");
  auto gone = call("POST", "/projects/p1/files/refresh", {}, {{"X-Project-Dir-Name", "nope"}});
  EXPECT_EQ(gone.status, 404u);
  // A bad query is reported before the missing header.
  auto both = call("GET", "/projects/p1/files?refresh=yes", {}, {});
  // Deserialising the query comes first, so the header check is never reached.
  EXPECT_EQ(both.status, 400u);
  EXPECT_TRUE(both.body.starts_with("Failed to deserialize query string: ")) << both.body;
}

}  // namespace
