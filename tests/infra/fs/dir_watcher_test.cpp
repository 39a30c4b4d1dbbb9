#include "infra/fs/dir_watcher.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace {

using vq_infra::fs::DirWatcher;
using vq_infra::fs::FsEvent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Events until `done` says enough, or none came for a second.
std::vector<FsEvent> collect(DirWatcher& w, const std::function<bool(const std::vector<FsEvent>&)>& done) {
  std::vector<FsEvent> out;
  while (!done(out)) {
    auto e = w.next(1s);
    if (!e) break;
    out.push_back(std::move(*e));
  }
  return out;
}

bool has(const std::vector<FsEvent>& events, FsEvent::Kind kind, std::vector<std::string> paths) {
  for (const auto& e : events)
    if (e.kind == kind && e.paths == paths) return true;
  return false;
}

TEST(DirWatcher, FollowsNewSubfoldersPairsRenamesAndSeesRemovals) {
  vq_test::TempDir dir;
  const std::string root = dir.path().string();
  auto w = DirWatcher::create();
  ASSERT_TRUE(w.has_value()) << w.error();
  ASSERT_TRUE((*w)->watch(root, true).has_value());

  fs::create_directories(root + "/sub/deeper");
  std::ofstream(root + "/sub/deeper/f.txt") << "x";
  auto events = collect(**w, [&](const auto& ev) {
    return has(ev, FsEvent::Kind::Created, {root + "/sub/deeper/f.txt"});
  });
  EXPECT_TRUE(has(events, FsEvent::Kind::Created, {root + "/sub"}));
  EXPECT_TRUE(has(events, FsEvent::Kind::Created, {root + "/sub/deeper/f.txt"}));

  // The write into the new file may still be reported (whether it is depends
  // on whether the new folder's watch was in place before it); the move
  // itself is one event, not a removal and a creation.
  fs::rename(root + "/sub/deeper/f.txt", root + "/sub/g.txt");
  events = collect(**w, [&](const auto& ev) {
    return has(ev, FsEvent::Kind::Renamed, {root + "/sub/deeper/f.txt", root + "/sub/g.txt"});
  });
  EXPECT_TRUE(has(events, FsEvent::Kind::Renamed, {root + "/sub/deeper/f.txt", root + "/sub/g.txt"}));
  EXPECT_FALSE(has(events, FsEvent::Kind::Removed, {root + "/sub/deeper/f.txt"}));
  EXPECT_FALSE(has(events, FsEvent::Kind::Created, {root + "/sub/g.txt"}));

  fs::remove_all(root + "/sub");
  events = collect(**w, [&](const auto& ev) { return has(ev, FsEvent::Kind::Removed, {root + "/sub"}); });
  EXPECT_TRUE(has(events, FsEvent::Kind::Removed, {root + "/sub/g.txt"}));
  EXPECT_TRUE(has(events, FsEvent::Kind::Removed, {root + "/sub"}));

  EXPECT_FALSE(DirWatcher::create().value()->watch(root + "/missing", false).has_value());
}

TEST(DirWatcher, AFullQueueHoldsTheReaderBackAndLosesNothing) {
  vq_test::TempDir dir;
  const std::string root = dir.path().string();
  auto w = DirWatcher::create(4).value();
  ASSERT_TRUE(w->watch(root, false).has_value());
  for (int i = 0; i < 200; ++i) std::ofstream(root + "/f" + std::to_string(i)) << "";
  std::set<std::string> created;
  for (const auto& e : collect(*w, [](const auto&) { return false; }))
    if (e.kind == FsEvent::Kind::Created) created.insert(e.paths.at(0));
  EXPECT_EQ(created.size(), 200u);
}

// Whether the fd turns readable within `ms`; reads it clear when it does.
bool ready_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  std::uint64_t count = 0;
  return ::read(fd, &count, sizeof count) == sizeof count;
}

TEST(DirWatcher, ItsReadyFdWakesAnEventLoopThatDrainsWithoutBlocking) {
  vq_test::TempDir dir;
  const std::string root = dir.path().string();
  auto w = DirWatcher::create().value();
  ASSERT_TRUE(w->watch(root, false).has_value());
  EXPECT_TRUE(w->drain(10).empty());
  EXPECT_FALSE(ready_within(w->ready_fd(), 0));

  std::ofstream(root + "/a") << "x";
  ASSERT_TRUE(ready_within(w->ready_fd(), 2000));
  std::vector<FsEvent> seen;
  // Cleared, then drained: an event the reader queues after a drain sets the
  // fd again, so no event is left behind in the queue.
  do {
    for (auto& e : w->drain(100)) seen.push_back(std::move(e));
  } while (ready_within(w->ready_fd(), 200));
  EXPECT_TRUE(has(seen, FsEvent::Kind::Created, {root + "/a"}));
  EXPECT_TRUE(has(seen, FsEvent::Kind::Modified, {root + "/a"}));
  EXPECT_TRUE(w->drain(10).empty());
  EXPECT_FALSE(ready_within(w->ready_fd(), 50));
}

// The events that wait once the writes have settled, as "Ca Ma" (kind, file name).
std::string settled(DirWatcher& w) {
  if (!ready_within(w.ready_fd(), 2000)) return "";
  std::this_thread::sleep_for(300ms);
  std::string out;
  for (const auto& e : w.drain(100)) {
    out += out.empty() ? "" : " ";
    out += e.kind == FsEvent::Kind::Created ? 'C' : e.kind == FsEvent::Kind::Modified ? 'M' : '?';
    out += fs::path(e.paths.at(0)).filename().string();
  }
  return out;
}

// A write and the close after it, both waiting, are one change; once taken,
// the next report is queued again, and another file's report in between
// keeps both.
TEST(DirWatcher, AChangeReportedAgainWhileItWaitsIsQueuedOnce) {
  vq_test::TempDir dir;
  const std::string root = dir.path().string();
  auto w = DirWatcher::create().value();
  ASSERT_TRUE(w->watch(root, false).has_value());
  std::ofstream(root + "/a") << "1";
  EXPECT_EQ(settled(*w), "Ca Ma");
  std::ofstream(root + "/a") << "2";
  std::ofstream(root + "/b") << "x";
  std::ofstream(root + "/a") << "3";
  EXPECT_EQ(settled(*w), "Ma Cb Mb Ma");
}

// Creates the files in order, the last of which must be reported, and names
// (relative to `root`) those whose creation was reported. One inotify queue
// keeps its order, so a file missing by then was not reported at all.
std::set<std::string> reported(DirWatcher& w, const std::string& root, const std::vector<std::string>& files) {
  for (const auto& f : files) std::ofstream(root + "/" + f) << "";
  const auto events = collect(w, [&](const auto& ev) { return has(ev, FsEvent::Kind::Created, {root + "/" + files.back()}); });
  std::set<std::string> names;
  for (const auto& e : events)
    if (e.kind == FsEvent::Kind::Created) names.insert(e.paths.at(0).substr(root.size() + 1));
  return names;
}

TEST(DirWatcher, AFolderStaysWatchedWhileAnyOfItsUsersRemains) {
  vq_test::TempDir dir;
  const std::string root = dir.path().string();
  fs::create_directories(root + "/sub");
  fs::create_directories(root + "/own");
  auto w = DirWatcher::create().value();
  ASSERT_TRUE(w->watch(root, false).has_value());
  ASSERT_TRUE(w->watch(root, true).has_value());
  ASSERT_TRUE(w->watch(root + "/own", false).has_value());  // inside the tree, and a root itself

  ASSERT_TRUE(w->unwatch(root, true).has_value());
  EXPECT_EQ(reported(*w, root, {"sub/a", "own/b", "c"}), (std::set<std::string>{"own/b", "c"}));
  EXPECT_FALSE(w->unwatch(root, true).has_value()) << "the tree has no user left";

  ASSERT_TRUE(w->watch(root, true).has_value());
  ASSERT_TRUE(w->unwatch(root, false).has_value());
  EXPECT_EQ(reported(*w, root, {"sub/d", "e"}), (std::set<std::string>{"sub/d", "e"}));
  EXPECT_FALSE(w->unwatch(root, false).has_value());

  ASSERT_TRUE(w->unwatch(root, true).has_value());
  EXPECT_EQ(reported(*w, root, {"f", "sub/g", "own/h"}), (std::set<std::string>{"own/h"}));
}

// "src", "src/" and a link to it are one folder: it stays watched while any
// of them does, and its events name the folder itself, whoever came first.
TEST(DirWatcher, OneFolderUnderSeveralSpellingsStaysWatchedWhileAnyRemains) {
  vq_test::TempDir dir;
  const std::string root = dir.path().string();
  fs::create_directories(root + "/src");
  fs::create_directory_symlink(root + "/src", root + "/link");
  auto w = DirWatcher::create().value();
  for (const char* spelling : {"/link", "/src", "/src/"}) ASSERT_TRUE(w->watch(root + spelling, false).has_value());
  EXPECT_EQ(reported(*w, root, {"src/a"}), (std::set<std::string>{"src/a"}));

  ASSERT_TRUE(w->unwatch(root + "/link", false).has_value());
  ASSERT_TRUE(w->unwatch(root + "/src", false).has_value());
  EXPECT_FALSE(w->unwatch(root + "/src", false).has_value()) << "that spelling has no user left";
  EXPECT_EQ(reported(*w, root, {"src/b"}), (std::set<std::string>{"src/b"}));

  ASSERT_TRUE(w->unwatch(root + "/src/", false).has_value());
  ASSERT_TRUE(w->watch(root, false).has_value());  // only to see that src/c goes unreported
  EXPECT_EQ(reported(*w, root, {"src/c", "d"}), (std::set<std::string>{"d"}));
}

}  // namespace
