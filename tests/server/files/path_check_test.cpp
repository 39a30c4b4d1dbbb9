/*
 * Checks validate_project_path against a temporary tree holding a project folder, a sibling folder
 * outside it and three symbolic links: one leaving the project, one dangling outside it, and one
 * relative link to a subfolder. The fixture builds that tree for each test, and check() joins a
 * request onto the project path and turns the result into "ok" or its error text. Together the
 * cases show that a target that exists is judged by where it resolves, while a target that does
 * not exist yet is judged by its text.
 */
#include "server/services/files/path_check.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vq_server::services::files::validate_project_path;

class PathCheck : public ::testing::Test {
 protected:
  PathCheck() {
    tmp.write("proj/sub/a.txt", "a");
    tmp.write("proj/a.txt", "a");
    tmp.write("outside/secret.txt", "s");
    // The link target is absolute, so following it leaves the project; the dangling link on the
    // next line points at a file that is never created.
    fs::create_symlink(tmp.path() / "outside", project / "out_link");
    fs::create_symlink(tmp.path() / "outside" / "nothing_yet.txt", project / "dangling_out");
    // A relative target is resolved from the link's own folder, so in_link leads to proj/sub and
    // stays inside the project.
    fs::create_symlink("sub", project / "in_link");
  }
  std::string check(const std::string& request) {
    // Joining with operator/ lets an absolute request replace the project prefix entirely, which
    // is how "/src/a.txt" reaches the "not under project directory" error.
    auto result = validate_project_path(project / request, project);
    return result ? "ok" : result.error();
  }
  vq_test::TempDir tmp;
  fs::path project = tmp.path() / "proj";
};

TEST_F(PathCheck, JudgesExistingTargetsByWhereTheyAreAndNewOnesByTheirText) {
  // Built from the unnormalised joined path, because the traversal message quotes the path as
  // requested rather than as resolved.
  const std::string joined_up = (project / "../outside/secret.txt").string();
  const struct {
    std::string request;
    std::string expected;
  } cases[] = {
      {"sub/../a.txt", "ok"},
      {"sub/../new.txt", "Path contains '..' component which is not allowed"},
      {"../outside/secret.txt", "Path traversal detected: '" + joined_up + "' is outside project directory"},
      {"../x.txt", "Path contains '..' component which is not allowed"},
      {"/src/a.txt", "Path '/src/a.txt' is not under project directory"},
      {"", "ok"},
      {"sub/./a.txt", "ok"},
      {"sub//a.txt", "ok"},
      {"new/deeper/file.txt", "ok"},
      {"in_link/a.txt", "ok"},
      {"in_link/new.txt", "ok"},
      {"out_link", "Path traversal detected: '" + (project / "out_link").string() + "' is outside project directory"},
      {"out_link/secret.txt",
       "Path traversal detected: '" + (project / "out_link/secret.txt").string() + "' is outside project directory"},
      // A new file below a link that leaves the project would land outside it.
      {"out_link/new.txt",
       "Path traversal detected: '" + (project / "out_link/new.txt").string() + "' is outside project directory"},
      // A dangling link is judged by where writing through it would create the file.
      {"dangling_out",
       "Path traversal detected: '" + (project / "dangling_out").string() + "' is outside project directory"},
  };
  // Streaming the request names the failing case, since every case shares this one assertion.
  for (const auto& c : cases) EXPECT_EQ(check(c.request), c.expected) << c.request;
}

TEST_F(PathCheck, AbsolutePathsCountByWhereTheyPoint) {
  EXPECT_EQ(check((project / "a.txt").string()), "ok");
  EXPECT_EQ(check((tmp.path() / "outside/secret.txt").string()),
            "Path traversal detected: '" + (tmp.path() / "outside/secret.txt").string() +
                "' is outside project directory");
}

TEST_F(PathCheck, MissingProjectFolderFailsFirst) {
  // Neither folder exists, so canonicalising the project root fails before the target is looked
  // at.
  auto result = validate_project_path(tmp.path() / "gone/a.txt", tmp.path() / "gone");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to canonicalize project path");
}

}  // namespace
