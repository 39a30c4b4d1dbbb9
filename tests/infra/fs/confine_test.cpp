/*
 * Tests confine(root, request), which resolves a request against a root and gives the resolved
 * absolute path, or an error string when the path leads outside, and is_within, which decides
 * whether one path lies under another. The fixture builds a root with a link to a folder outside,
 * a link to a folder inside, a dangling link aimed outside and a pair of links that point at each
 * other.
 */
#include "infra/fs/confine.h"

#include <gtest/gtest.h>

#include <fstream>

namespace stdfs = std::filesystem;
using vq_infra::fs::confine;

class Confine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs and tests from sharing a tree.
    base_ = stdfs::temp_directory_path() / ("confine_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(base_);
    root_ = base_ / "ws";
    stdfs::create_directories(root_ / "sub");
    stdfs::create_directories(base_ / "outside");
    std::ofstream(root_ / "sub" / "f.txt") << "x";
    std::ofstream(base_ / "outside" / "secret") << "s";
    // loop_a and loop_b point at each other, so resolving either never ends without a limit.
    stdfs::create_directory_symlink(base_ / "outside", root_ / "out_link");
    stdfs::create_directory_symlink(root_ / "sub", root_ / "in_link");
    stdfs::create_symlink(base_ / "outside" / "new_file", root_ / "dangling");
    stdfs::create_symlink(root_ / "loop_b", root_ / "loop_a");
    stdfs::create_symlink(root_ / "loop_a", root_ / "loop_b");
  }
  void TearDown() override { stdfs::remove_all(base_); }
  stdfs::path base_, root_;
};

TEST_F(Confine, AcceptsPathsThatStayInside) {
  const std::pair<const char*, const char*> cases[] = {
      {"sub/f.txt", "sub/f.txt"},
      {"./sub/../sub/f.txt", "sub/f.txt"},
      {"new/dir/file.txt", "new/dir/file.txt"},  // nothing exists yet
      {"new/../sub/x", "sub/x"},
      {"in_link/f.txt", "sub/f.txt"},  // a link that stays inside
      {".", ""},
  };
  for (auto [request, expected] : cases) {
    auto r = confine(root_, request);
    ASSERT_TRUE(r) << request << ": " << r.error();
    // For ".", expected is empty and the joined path ends in a separator, so it has no filename;
    // parent_path then drops the separator and gives the root itself.
    auto want = (stdfs::canonical(root_) / expected).lexically_normal();
    EXPECT_EQ(*r, want.has_filename() ? want : want.parent_path()) << request;
  }
  // An absolute path is accepted when it lies inside the root.
  auto abs = confine(root_, (root_ / "sub" / "f.txt").string());
  EXPECT_TRUE(abs);
}

TEST_F(Confine, RefusesEveryEscape) {
  const std::string outside = (base_ / "outside" / "secret").string();
  const char* cases[] = {
      "../outside/secret",
      "sub/../../outside/secret",
      "missing/../../outside/new",  // `..` after a component that does not exist
      "out_link/secret",            // symlink to a folder outside
      "out_link/not_yet",
      "dangling",                   // dangling symlink whose target is outside
      "in_link/../../outside/x",    // `..` applies to the link's real parent
      "/etc/passwd",
  };
  for (const char* request : cases) {
    auto r = confine(root_, request);
    EXPECT_FALSE(r) << request << " -> " << r.value_or("");
    if (!r) {
      // Every refusal carries this exact message with the request quoted.
      EXPECT_EQ(r.error(), std::string("Path '") + request + "' is outside allowed directories");
    }
  }
  EXPECT_FALSE(confine(root_, outside));
}

TEST_F(Confine, SymlinkLoopDoesNotHang) {
  auto r = confine(root_, "loop_a/x");
  EXPECT_TRUE(r);  // judged lexically after the loop limit, still inside
}

TEST(IsWithin, ComponentWise) {
  const struct {
    const char* root;
    const char* path;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true},     {"/a/b", "/a/b/c", true},   {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},      {"/a/b/", "/a/b", true},    {"/a/b/", "/a/b/", true},
      {"/a/b/", "/a/b/c", true},  {"/a/b/", "/a/bc", false},  {"/a/b/", "/a", false},
      {"/a/b", "/a/b/", true},    {"/", "/x", true},          {"/a/b//", "/a/b", true},
  };
  // Matching is by whole components: "/a/bc" is not under "/a/b" even though the string starts
  // with it, while trailing and doubled separators make no difference.
  for (const auto& c : cases) EXPECT_EQ(vq_infra::fs::is_within(c.root, c.path), c.within) << c.root << " " << c.path;
}
