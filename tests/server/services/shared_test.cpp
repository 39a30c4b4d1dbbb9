/*
 * Checks how a request's headers, or a path from its body, become a project folder. In name mode
 * X-Project-Dir-Name is percent-decoded and joined to the base path; the result must exist and
 * stay inside the base, else 404, and a missing, empty or raw non-ASCII name gives 400. In direct
 * mode X-Project-Path is taken as it stands, even outside the base. A path given in the body comes
 * before the headers, which serve only when none is given.
 */
#include "server/services/shared.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using vq_server::ProjectPathState;
using vq_server::http::Headers;
using vq_server::services::shared::resolve_project_dir;
using vq_server::services::shared::resolve_project_dir_with_path;

namespace {

// The base holds "proj", a folder with a UTF-8 name, a plain file and "escape", a link to a folder
// beside the base.
struct Fixture {
  vq_test::TempDir root;
  ProjectPathState state;
  Fixture() {
    state.base_path = root.path() / "base";
    fs::create_directories(state.base_path / "proj");
    // The name is "héllo" written as UTF-8 bytes, matched by the percent-encoded header case.
    fs::create_directories(state.base_path / "h\xC3\xA9llo");
    fs::create_directories(root.path() / "outside");
    root.write("base/file.txt", "x");
    fs::create_directory_symlink(root.path() / "outside", state.base_path / "escape");
  }
};

Headers with(std::string name, std::string value) {
  Headers h;
  h.add(std::move(name), std::move(value));
  return h;
}

}  // namespace

// Header names match in any case, and "file.txt" resolves, so the name need not be a folder. The
// header value must be percent-encoded: raw UTF-8 bytes count as missing, while "%C3%A9" decodes
// to the same name.
TEST(ResolveProjectDir, NameModeTable) {
  Fixture f;
  struct Case {
    Headers headers;
    // The test reads 0 as success; any other value is the HTTP status the error must carry.
    unsigned status;  // 0: resolves
    std::string expect;
  } cases[] = {
      {with("X-Project-Dir-Name", "proj"), 0, "proj"},
      {with("x-project-dir-name", "proj"), 0, "proj"},
      {with("X-Project-Dir-Name", "h%C3%A9llo"), 0, "h\xC3\xA9llo"},
      {with("X-Project-Dir-Name", "file.txt"), 0, "file.txt"},
      {with("X-Project-Dir-Name", "h\xC3\xA9llo"), 400, "Missing project directory name"},
      {with("X-Project-Path", f.state.base_path.string() + "/proj"), 400, "Missing project directory name"},
      {Headers{}, 400, "Missing project directory name"},
      {with("X-Project-Dir-Name", ""), 400, "Missing project directory name"},
      {with("X-Project-Dir-Name", "missing"), 404, "Project directory not found"},
      {with("X-Project-Dir-Name", "%ff%fe"), 404, "Project directory not found"},
      // Confined to the base: no "..", no absolute names, no links out.
      {with("X-Project-Dir-Name", ".."), 404, "Project directory not found"},
      {with("X-Project-Dir-Name", "proj/../../outside"), 404, "Project directory not found"},
      {with("X-Project-Dir-Name", f.root.path().string() + "/outside"), 404, "Project directory not found"},
      {with("X-Project-Dir-Name", "%2E%2E"), 404, "Project directory not found"},
      {with("X-Project-Dir-Name", "escape"), 404, "Project directory not found"},
  };
  for (const auto& c : cases) {
    auto r = resolve_project_dir(c.headers, f.state);
    if (c.status == 0) {
      ASSERT_TRUE(r) << c.expect << ": " << r.error().message;
      // The expected value is base_path joined with the name, so a name resolves to that joined
      // path.
      EXPECT_EQ(*r, f.state.base_path / c.expect);
    } else {
      ASSERT_FALSE(r) << c.expect;
      EXPECT_EQ(r.error().status, c.status) << c.expect;
      EXPECT_EQ(r.error().message, c.expect);
    }
  }
}

TEST(ResolveProjectDir, DirectModeUsesThePathHeader) {
  Fixture f;
  // Direct mode is switched on in the shared state, not by a header.
  f.state.use_direct_project_path = true;
  auto ok = resolve_project_dir(with("X-Project-Path", (f.root.path() / "outside").string()), f.state);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, f.root.path() / "outside");
  // In direct mode X-Project-Dir-Name is not consulted; without X-Project-Path the answer is 400.
  auto missing = resolve_project_dir(with("X-Project-Dir-Name", "proj"), f.state);
  EXPECT_EQ(missing.error().status, 400u);
  EXPECT_EQ(missing.error().message, "Missing X-Project-Path header");
  // A present but empty X-Project-Path reaches the lookup and fails as not found, 404, not as
  // missing.
  auto empty = resolve_project_dir(with("X-Project-Path", ""), f.state);
  EXPECT_EQ(empty.error().status, 404u);
}

TEST(ResolveProjectDir, BodyPathWinsOverHeaders) {
  Fixture f;
  // A body path outside the base is accepted with no headers at all.
  auto given = resolve_project_dir_with_path((f.root.path() / "outside").string(), Headers{}, f.state);
  ASSERT_TRUE(given);
  // A body path that does not exist is 404 even though the header names an existing "proj": the
  // headers are no fallback once a path is given.
  auto missing = resolve_project_dir_with_path((f.root.path() / "nope").string(),
                                               with("X-Project-Dir-Name", "proj"), f.state);
  EXPECT_EQ(missing.error().status, 404u);
  // With no body path, resolution falls back to the header, as in name mode.
  auto fallback = resolve_project_dir_with_path(std::nullopt, with("X-Project-Dir-Name", "proj"), f.state);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, f.state.base_path / "proj");
}
