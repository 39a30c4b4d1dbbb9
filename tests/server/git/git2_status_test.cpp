// The library back end's status list against one plain libgit2 status call:
// split over threads or not, and with the index kept between calls while the
// repository changes under it.
#include "git_sandbox.h"
#include "server/services/git/git2_status.h"

namespace vq_test::git {
namespace {

namespace git2 = svc::git2;

std::string text(const git2::Result<std::vector<git2::StatusItem>>& items) {
  if (!items) return "error " + items.error().message();
  std::string out;
  for (const auto& item : *items) out += item.path + " " + std::to_string(item.flags) + "\n";
  return out;
}

git2::Repository open(const fs::path& repo) {
  git_repository* raw = nullptr;
  EXPECT_EQ(git_repository_open(&raw, repo.c_str()), 0);
  return git2::Repository(raw);
}

std::string collected(const fs::path& repo, git2::ScanSplit split) {
  auto r = open(repo);
  return text(git2::collect_status(r.get(), split));
}

// What one git_status_list_new call with untracked files lists.
std::string plain(const fs::path& repo) {
  auto r = open(repo);
  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
  git_status_list* raw = nullptr;
  if (int rc = git_status_list_new(&raw, r.get(), &options); rc < 0)
    return "error " + svc::last_libgit2_error(rc).message();
  git2::StatusList list(raw);
  std::vector<git2::StatusItem> items;
  for (size_t i = 0; i < git_status_list_entrycount(list.get()); ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    const git_diff_delta* delta = e->head_to_index ? e->head_to_index : e->index_to_workdir;
    items.push_back({delta->old_file.path, e->status});
  }
  return text(items);
}

// Many top-level names, tracked and not: files and folders whose names sort
// around each other ("a-b/", "a.txt", "a/"), a folder inside an ignored one,
// a symlink, an executable bit and a non-ASCII name.
void wide(Sandbox& s) {
  s.init();
  s.write(".gitignore", "ignored/\n*.log\n");
  for (const char* path : {"a.txt", "a/x.txt", "a-b/y.txt", "b/deep/z.txt", "c/1.txt", "c/2.txt", "gone/1.txt",
                           "gone/2.txt", "mode.sh", "t", "\xc3\xbc/u.txt", "z.txt"})
    s.write(path, std::string(path) + "\n");
  s.write("ignored/keep.txt", "keep\n");
  s.sh("ln -s a.txt link", s.repo());
  s.git("add -f ignored/keep.txt");
  s.commit("c1");
}

// Changes of every kind, staged ones among them.
void changed(Sandbox& s) {
  wide(s);
  for (const char* path : {"a.txt", "a/x.txt", "a-b/y.txt", "ignored/keep.txt", "new.txt", "newdir/n1.txt",
                           "c/new/n.txt", "c/3.txt", "x.log", "ignored/other.txt"})
    s.write(path, "new\n");
  s.remove("gone");
  s.git("add c/3.txt");
  s.git("rm -q --cached c/1.txt");
  s.sh("chmod +x mode.sh && rm t && mkdir t && echo i > t/inner.txt", s.repo());
  s.remove("link");
  s.sh("ln -s z.txt link", s.repo());
}

TEST(Git2Status, SplitOrNotListsWhatOnePlainStatusLists) {
  struct Case {
    std::string name;
    std::function<void(Sandbox&)> setup;
  };
  const Case cases[] = {
      {"changes of every kind", changed},
      {"clean tree", wide},
      // The index's cached tree ids are valid but name the older commit.
      {"index behind HEAD", [](Sandbox& s) { wide(s); s.write("a/x.txt", "2\n"); s.commit("c2"); s.git("reset -q --soft HEAD~1"); }},
      {"index ahead of HEAD", [](Sandbox& s) { wide(s); s.write("c/2.txt", "2\n"); s.git("add c/2.txt"); s.git("write-tree"); }},
      // Untracked folders whose names libgit2 would read as patterns.
      {"top-level names that are no literal pathspecs",
       [](Sandbox& s) {
         changed(s);
         for (const char* name : {"trail ", "tab\t", "*star", "#hash", "q?", "br[ab]", "back\\ ", "!neg"})
           s.write(std::string(name) + "/x.txt", "x");
       }},
      {"no commit yet", [](Sandbox& s) { s.init(); s.write("a/1.txt", "1"); s.write("b.txt", "b"); s.git("add a"); }},
  };
  for (const auto& c : cases) {
    Sandbox s;
    c.setup(s);
    const std::string expected = plain(s.repo());
    EXPECT_EQ(collected(s.repo(), {.threads = 3, .min_entries = 0}), expected) << c.name;
    EXPECT_EQ(collected(s.repo(), {.threads = 1}), expected) << c.name;
  }
}

TEST(Git2Status, KeptIndexFollowsEveryChangeOfTheIndexFile) {
  Sandbox s;
  wide(s);
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"start", [] {}},
      {"stage a change", [&] { s.write("a.txt", "changed\n"); s.git("add a.txt"); }},
      {"commit it", [&] { s.commit("c2"); }},
      {"soft reset", [&] { s.git("reset -q --soft HEAD~1"); }},
      {"mixed reset", [&] { s.git("reset -q"); }},
      {"same-size change staged", [&] { s.write("a.txt", "CHANGED\n"); s.git("add a.txt"); }},
      {"index removed", [&] { s.remove(".git/index"); }},
      {"index written again", [&] { s.git("reset -q"); }},
      {"index unreadable", [&] { s.write(".git/index", "not an index"); }},
  };
  for (const auto& [name, step] : steps) {
    step();
    EXPECT_EQ(collected(s.repo(), {.threads = 3, .min_entries = 0}), plain(s.repo())) << name;
  }
}

}  // namespace
}  // namespace vq_test::git
