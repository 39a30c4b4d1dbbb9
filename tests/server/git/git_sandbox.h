#pragma once
// An isolated place for git tests: its own HOME and XDG_CONFIG_HOME, no
// system configuration, fixed author and committer dates, and libgit2 told
// to look for configuration there too. Repositories are built with the git
// program so both back ends are checked against the same real repositories.
#include <git2.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "server/services/git/backend.h"
#include "server/services/git/command_backend.h"
#include "server/services/git/git2_backend.h"

namespace vq_test::git {

namespace fs = std::filesystem;
namespace svc = vq_server::services::git;

enum class Kind { Library, Command };

inline std::unique_ptr<svc::GitBackend> make_backend(Kind kind) {
  if (kind == Kind::Library) return std::make_unique<svc::Git2Backend>();
  return std::make_unique<svc::CommandBackend>();
}

inline const char* kind_name(Kind kind) { return kind == Kind::Library ? "Library" : "Command"; }

using vq_test::run_async;

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(home());
    fs::create_directories(xdg());
    fs::create_directories(root() / "nosystem");
    env_.set("HOME", home().string())
        .set("XDG_CONFIG_HOME", xdg().string())
        .set("GIT_CONFIG_NOSYSTEM", "1")
        .unset("GIT_DIR")
        .unset("GIT_WORK_TREE")
        .unset("GIT_INDEX_FILE")
        .set("LC_ALL", "C");
    dir_.write("home/.gitconfig",
               "[user]\n\tname = Test User\n\temail = test@example.com\n"
               "[init]\n\tdefaultBranch = main\n");
    git_libgit2_init();
    // libgit2 reads HOME once; point it at this sandbox.
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home().c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, (xdg() / "git").c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, (root() / "nosystem").c_str());
    set_date(0);
  }
  ScopedEnv& env() { return env_; }
  ~Sandbox() { git_libgit2_shutdown(); }

  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path xdg() const { return root() / "xdg"; }
  fs::path repo() const { return root() / "repo"; }

  // Commits made from now on carry this many hours after 2020-01-01 00:00 UTC.
  void set_date(int hours) {
    const std::string date = std::to_string(1577836800 + hours * 3600) + " +0000";
    env_.set("GIT_AUTHOR_DATE", date).set("GIT_COMMITTER_DATE", date);
  }

  std::string write(const std::string& relative, const std::string& content) {
    return dir_.write(fs::path("repo") / relative, content).string();
  }
  void remove(const std::string& relative) { fs::remove_all(repo() / relative); }

  // Runs a shell command in `folder` and gives its standard output; a failure
  // fails the test.
  std::string sh(const std::string& command, const fs::path& folder) {
    const std::string full = "cd " + shell_quote(folder.string()) + " && " + command + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
  }
  std::string git(const std::string& args) { return sh("git " + args, repo()); }

  void init() {
    fs::create_directories(repo());
    git("init -q");
  }
  // Stages everything, commits, and remembers the hash under `name`.
  std::string commit(const std::string& name) {
    set_date(++commits_);
    git("add -A");
    git("commit -q -m " + shell_quote(name));
    return remember(name, "HEAD");
  }
  std::string remember(const std::string& name, const std::string& revision) {
    std::string hash = git("rev-parse " + revision);
    hash.resize(40);
    names_[hash] = name;
    return hash;
  }
  std::string hash(const std::string& name) const {
    for (auto& [hash, n] : names_)
      if (n == name) return hash;
    ADD_FAILURE() << "no commit named " << name;
    return {};
  }
  // The text with every remembered hash replaced by "<name>".
  std::string with_names(std::string text) const {
    for (auto& [hash, name] : names_) {
      for (size_t at; (at = text.find(hash)) != std::string::npos;)
        text.replace(at, hash.size(), "<" + name + ">");
    }
    return text;
  }

  // A repository with three commits:
  //   c1: .gitignore (*.log), a.txt "one", dir/b.txt "b"
  //   c2: a.txt "two"
  //   c3: c.txt "c"
  void standard() {
    init();
    write(".gitignore", "*.log\n");
    write("a.txt", "one\n");
    write("dir/b.txt", "b\n");
    commit("c1");
    write("a.txt", "two\n");
    commit("c2");
    write("c.txt", "c\n");
    commit("c3");
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::map<std::string, std::string> names_;
  int commits_ = 0;
};

}  // namespace vq_test::git
