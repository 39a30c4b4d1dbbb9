/*
 * Tests a folder handle that keeps every read, write, copy, rename, removal and open inside one
 * root. Each test gets a fresh tree in the temp directory: base_/ws is the root, with sub/f.txt
 * holding "inside", and base_/outside/f.txt holds "secret" as the file nothing may reach. SetUp
 * opens the root once and every test reaches it through b(). An escape is expected to fail with
 * cross_device_link, and most tests end by reading the outside file again to show it kept its
 * content.
 */
#include "infra/fs/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "support/fifo.h"

namespace stdfs = std::filesystem;
using vq_infra::fs::Beneath;

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, so a missing
// file also fails an equality check against real content.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs and separate tests from sharing one
    // tree.
    base_ = stdfs::temp_directory_path() / ("beneath_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run that had the same process id and test name.
    stdfs::remove_all(base_);
    root_ = base_ / "ws";
    stdfs::create_directories(root_ / "sub");
    stdfs::create_directories(base_ / "outside");
    std::ofstream(root_ / "sub" / "f.txt") << "inside";
    std::ofstream(base_ / "outside" / "f.txt") << "secret";
    // The handle comes out of open_root's result and is moved into beneath_, which stays empty if
    // the assertion stops SetUp.
    auto opened = Beneath::open_root(root_);
    ASSERT_TRUE(opened);
    beneath_.emplace(std::move(*opened));
  }
  void TearDown() override { stdfs::remove_all(base_); }
  // Valid only after SetUp's assertion passed.
  const Beneath& b() { return *beneath_; }

  stdfs::path base_, root_;
  std::optional<Beneath> beneath_;
};

// "round_trip" leaves the root through ".." and comes back in (ws/../ws/sub), so only where a path
// finally leads decides the outcome, not whether it passes through a parent.
TEST_F(BeneathTest, LinksThatStayInsideWorkOutwardOnesFail) {
  stdfs::create_directory_symlink("sub", root_ / "rel_link");
  stdfs::create_directory_symlink(root_ / "sub", root_ / "abs_link");
  stdfs::create_directory_symlink("../ws/sub", root_ / "round_trip");
  stdfs::create_directory_symlink(base_ / "outside", root_ / "out");
  for (const char* path : {"sub/f.txt", "rel_link/f.txt", "abs_link/f.txt", "round_trip/f.txt"}) {
    auto text = b().read_file(path);
    ASSERT_TRUE(text) << path << ": " << text.error().message();
    EXPECT_EQ(*text, "inside") << path;
  }
  // Reads, writes and folder creation all report an escape with the same error.
  EXPECT_EQ(b().read_file("out/f.txt").error(), std::errc::cross_device_link);
  EXPECT_EQ(b().read_file("../outside/f.txt").error(), std::errc::cross_device_link);
  EXPECT_EQ(b().replace_file("out/f.txt", "x"), std::errc::cross_device_link);
  EXPECT_EQ(b().create_directories("out/new"), std::errc::cross_device_link);
  // The failed calls must have changed nothing outside.
  EXPECT_EQ(slurp(base_ / "outside/f.txt"), "secret");
  EXPECT_FALSE(stdfs::exists(base_ / "outside/new"));

  // A link as the last name is written through when its target is inside,
  // and removed itself (never its target).
  stdfs::create_symlink(root_ / "sub/f.txt", root_ / "file_link");
  // These calls return an error code, so a false result means success.
  ASSERT_FALSE(b().replace_file("file_link", "through"));
  EXPECT_TRUE(stdfs::is_symlink(root_ / "file_link"));
  EXPECT_EQ(slurp(root_ / "sub/f.txt"), "through");
  ASSERT_FALSE(b().remove_file("file_link"));
  EXPECT_TRUE(stdfs::exists(root_ / "sub/f.txt"));
  stdfs::create_symlink(base_ / "outside/f.txt", root_ / "out_file");
  EXPECT_EQ(b().replace_file("out_file", "x"), std::errc::cross_device_link);
  // Removing a link that points outside succeeds because only the link itself is removed; the
  // check below shows the target untouched.
  ASSERT_FALSE(b().remove_file("out_file"));
  EXPECT_EQ(slurp(base_ / "outside/f.txt"), "secret");
}

// relative() turns a request, relative or absolute, into a path relative to the root.
TEST_F(BeneathTest, RequestPathsAndNames) {
  EXPECT_EQ(*b().relative("sub/f.txt"), "sub/f.txt");
  EXPECT_EQ(*b().relative((root_ / "sub/f.txt").string()), "sub/f.txt");
  EXPECT_EQ(b().relative((base_ / "outside/f.txt").string()).error(), std::errc::cross_device_link);
  // The length 14 keeps the NUL and ".png" in the string; cutting at the NUL would have left an
  // acceptable "sub/f.txt", so the request must be refused whole.
  EXPECT_EQ(b().relative(std::string("sub/f.txt\0.png", 14)).error(), std::errc::invalid_argument);
  EXPECT_EQ(b().read_file(stdfs::path(std::string("sub/f.txt\0x", 11))).error(), std::errc::invalid_argument);
  // An empty name and the root itself are not files or trees that may be removed.
  EXPECT_EQ(b().remove_file(""), std::errc::invalid_argument);
  EXPECT_EQ(b().remove_tree("."), std::errc::invalid_argument);
  // With the last argument false, a rename onto an existing folder is refused.
  EXPECT_EQ(b().rename("sub/f.txt", "sub", false), std::errc::file_exists);
  // "sub/../g.txt" resolves to g.txt directly in the root.
  ASSERT_FALSE(b().rename("sub/f.txt", "sub/../g.txt", false)) << "parents resolve beneath the root";
  EXPECT_EQ(slurp(root_ / "g.txt"), "inside");
}

// The tree holds a link to the outside folder: removing the tree deletes that link but not what it
// points to.
TEST_F(BeneathTest, RemoveTreeNeverFollowsLinks) {
  stdfs::create_directories(root_ / "tree/deep");
  std::ofstream(root_ / "tree/deep/x") << "x";
  stdfs::create_directory_symlink(base_ / "outside", root_ / "tree/deep/out");
  ASSERT_FALSE(b().remove_tree("tree"));
  EXPECT_FALSE(stdfs::exists(root_ / "tree"));
  EXPECT_EQ(slurp(base_ / "outside/f.txt"), "secret");
}

TEST_F(BeneathTest, AFailedWriteLeavesNoTemporaryFile) {
  std::ofstream(root_ / "sub/big") << "old";
  // Writes past 4 KiB fail with EFBIG instead of ending the process.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // A 4096-byte limit makes the 1 MiB write below fail partway through.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit and the handler are restored before any expectation, so a failing check cannot leave
  // the process limited.
  const auto ec = b().replace_file("sub/big", std::string(1 << 20, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(ec, std::errc::file_too_large);
  // The old content survives, so the new bytes went to a separate file rather than into "sub/big".
  EXPECT_EQ(slurp(root_ / "sub/big"), "old");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root_ / "sub"), {}), 2) << "only f.txt and big";
  // A folder in the way fails the rename; its temporary file goes too.
  stdfs::create_directories(root_ / "sub/dir");
  // A folder at the target makes the final rename fail; the count of 3 (f.txt, big, dir) shows no
  // temporary file stayed.
  EXPECT_EQ(b().replace_file("sub/dir", "x"), std::errc::is_a_directory);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root_ / "sub"), {}), 3);
}

// A second thread keeps swapping "swap" between a folder inside and a link
// to a folder outside while reads and writes go through it.
TEST_F(BeneathTest, ARacingLinkSwapNeverLeadsOutside) {
  stdfs::create_directories(root_ / "inner");
  std::ofstream(root_ / "inner/f.txt") << "inside";
  std::ofstream(base_ / "outside/gone") << "kept";
  std::atomic<bool> stop{false};
  // Each round builds a fresh link under swap.tmp and renames it over "swap", flipping between a
  // relative link to "inner" and an absolute link to the outside folder.
  std::thread swapper([&] {
    const auto swap = root_ / "swap";
    const auto tmp = root_ / "swap.tmp";
    for (bool evil = false; !stop.load(); evil = !evil) {
      // Errors are ignored: a round that fails only leaves the previous link in place.
      std::error_code ec;
      stdfs::remove(tmp, ec);
      stdfs::create_directory_symlink(evil ? base_ / "outside" : stdfs::path("inner"), tmp, ec);
      stdfs::rename(tmp, swap, ec);
    }
  });
  int read_inside = 0;
  for (int i = 0; i < 800; ++i) {
    // Reads may fail while the link points outside, but any read that succeeds must have come from
    // inside.
    if (auto text = b().read_file("swap/f.txt")) {
      ASSERT_EQ(*text, "inside");
      ++read_inside;
    }
    (void)b().replace_file("swap/f.txt", "inside");
    (void)b().create_directories("swap/made");
    (void)b().remove_file("swap/gone");
  }
  stop = true;
  swapper.join();
  // At least one read succeeded, so the inside path was actually exercised during the race.
  EXPECT_GT(read_inside, 0);
  EXPECT_EQ(slurp(base_ / "outside/f.txt"), "secret");
  EXPECT_EQ(slurp(base_ / "outside/gone"), "kept");
  // Exactly f.txt and gone: no "made" folder and no temporary file appeared outside.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(base_ / "outside"), {}), 2);
}

}  // namespace

namespace {

// A link in place of the folder is refused with too_many_symbolic_link_levels; a file gives
// not_a_directory.
TEST_F(BeneathTest, AFolderPlantedAsALinkNeverBecomesARoot) {
  stdfs::create_directory_symlink(base_ / "outside", root_ / "proj");
  auto linked = b().open_folder("proj");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(b().open_folder("sub/f.txt").error(), std::errc::not_a_directory);

  auto sub = b().open_folder("sub");
  ASSERT_TRUE(sub) << sub.error().message();
  // The new root is the real folder, with no link left in its path.
  EXPECT_EQ(sub->real_root(), stdfs::canonical(root_ / "sub"));
  // The new root confines as the first one does: its parent is outside now.
  std::ofstream(root_ / "top.txt") << "above";
  // For the new root, the old root is a parent, so "../top.txt" is an escape.
  EXPECT_EQ(sub->read_file("../top.txt").error(), std::errc::cross_device_link);
  EXPECT_EQ(*sub->read_file("f.txt"), "inside");
}

TEST_F(BeneathTest, CopyAndRenameActOnTheLastNameItself) {
  // The copy's target and the rename's source are links to a file outside:
  // the copy replaces the link, the rename moves the link.
  const stdfs::path secret = base_ / "outside" / "f.txt";
  stdfs::create_directories(root_ / "dst");
  stdfs::create_symlink(secret, root_ / "dst" / "f.txt");
  stdfs::create_symlink(secret, root_ / "link");
  auto dst = b().open_folder("dst");
  ASSERT_TRUE(dst);
  // A mode other than the default, so the check further down shows the copy carried the source's
  // mode over.
  stdfs::permissions(root_ / "sub" / "f.txt", stdfs::perms(0640));

  // The target was a link to the outside file; afterwards it is a regular file and the outside
  // file is unchanged.
  ASSERT_FALSE(b().copy_file("sub/f.txt", *dst, "f.txt"));
  EXPECT_FALSE(stdfs::is_symlink(root_ / "dst" / "f.txt"));
  EXPECT_EQ(slurp(root_ / "dst" / "f.txt"), "inside");
  EXPECT_EQ(stdfs::status(root_ / "dst" / "f.txt").permissions(), stdfs::perms(0640));

  ASSERT_FALSE(b().rename("link", *dst, "moved", false));
  EXPECT_TRUE(stdfs::is_symlink(root_ / "dst" / "moved"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "link")));
  EXPECT_EQ(slurp(secret), "secret");

  // A source that leads outside is not read; a folder is not a file to copy.
  EXPECT_EQ(b().copy_file("dst/moved", b(), "copy.txt"), std::errc::cross_device_link);
  // A folder as source or as target is refused; none of these three calls created copy.txt.
  EXPECT_EQ(b().copy_file("sub", b(), "copy.txt"), std::errc::is_a_directory);
  EXPECT_EQ(b().copy_file("sub/f.txt", b(), "sub"), std::errc::is_a_directory);
  EXPECT_FALSE(stdfs::exists(root_ / "copy.txt"));
}

}  // namespace

namespace {

// Opening a FIFO for reading normally blocks until a writer appears. Each case runs through
// returns_promptly with the pipe's path and must end with an error that is_not_a_file accepts,
// whether the pipe is named directly or through a link.
TEST_F(BeneathTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo((root_ / "sub/pipe").c_str(), 0600), 0);
  stdfs::create_symlink("sub/pipe", root_ / "pipe_link");
  // A success becomes an empty error code, so is_not_a_file then fails for a case that opened the
  // pipe.
  auto error_of = [](const auto& result) { return result ? std::error_code() : result.error(); };
  const std::function<std::error_code()> cases[] = {
      [&] { return error_of(b().read_file("sub/pipe")); },
      [&] { return error_of(b().read_file("pipe_link")); },
      [&] { return error_of(b().open("sub/pipe", O_RDONLY)); },
      [&] { return error_of(b().open("sub/pipe", O_WRONLY | O_CREAT | O_APPEND, 0644)); },
      [&] { return b().copy_file("sub/pipe", b(), "copy.txt"); },
      [&] { return b().copy_file("pipe_link", b(), "copy.txt"); },
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::error_code ec;
    EXPECT_TRUE(vq_test::returns_promptly(root_ / "sub/pipe", [&] { ec = cases[i](); })) << "case " << i;
    EXPECT_TRUE(vq_infra::fs::is_not_a_file(ec)) << "case " << i << ": " << ec.message();
  }
  EXPECT_FALSE(stdfs::exists(root_ / "copy.txt"));
  // What is only looked at, not opened, still is.
  EXPECT_TRUE(S_ISFIFO(b().stat("sub/pipe")->st_mode));
  EXPECT_TRUE(b().open("sub/pipe", O_PATH));
  // A regular file opened this way reads and writes as a blocking one.
  auto file = b().open("sub/f.txt", O_RDWR);
  ASSERT_TRUE(file);
  // The flag is checked so a regular file is not left non-blocking.
  EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_NONBLOCK, 0);
}

// Names from 1 byte to NAME_MAX: every confined write works through a
// temporary name that fits beside it.
TEST_F(BeneathTest, TemporaryNamesFitWhateverTheTargetsLength) {
  // Lengths around and up to 255, so temporary names built from long targets must be shortened to
  // fit.
  for (std::size_t length : {1, 200, 210, 211, 220, 254, 255}) {
    const std::string name(length, 'n');
    ASSERT_FALSE(b().replace_file(name, "written")) << length;
    EXPECT_EQ(slurp(root_ / name), "written") << length;
    ASSERT_FALSE(b().copy_file("sub/f.txt", b(), "sub/" + name)) << length;
    EXPECT_EQ(slurp(root_ / "sub" / name), "inside") << length;
  }
  // 8 entries: f.txt plus the seven copies.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root_ / "sub"), {}), 8) << "f.txt and the copies, no temporary file";

  using vq_infra::fs::hidden_sibling_name;
  EXPECT_EQ(hidden_sibling_name("a.txt", ".tmp"), ".a.txt.tmp");
  // 1 for the dot + 250 kept + 4 for ".tmp" = 255, so the name is cut to 250 bytes.
  EXPECT_EQ(hidden_sibling_name(std::string(255, 'x'), ".tmp"), "." + std::string(250, 'x') + ".tmp");
  // "é" is two bytes: a cut that would split one keeps it out whole.
  std::string accents;
  while (accents.size() < 255) accents += "\xC3\xA9";
  // The loop stops at 256 bytes. The room left is 255 - 1 - 5 = 249, an odd count that would split
  // a two-byte character, so 248 are kept and the result is 254 bytes.
  const std::string cut = hidden_sibling_name(accents, ".tmp-");
  EXPECT_EQ(cut, "." + accents.substr(0, 248) + ".tmp-");
  EXPECT_LE(cut.size(), 255u);
}

}  // namespace
