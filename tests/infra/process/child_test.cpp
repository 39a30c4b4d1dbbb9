/*
 * Exercises Child::spawn from coroutines that run_async drives to completion. It covers stdin and
 * stdout pipes read through LineReader, standard streams sent to files, to null and to files
 * opened beneath a root folder, sessions and process groups, killing whole process trees, and
 * children that must end with the server even when the server dies by SIGKILL. It also checks
 * which() against the default and given search paths. Processes that must end are checked with
 * eventually_gone.
 */
#include "infra/process/child.h"
#include "infra/process/line_reader.h"
#include "infra/process/which.h"

#include "support/process_gone.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace asio = boost::asio;
namespace proc = vq_infra::process;
using namespace std::chrono_literals;
using vq_test::eventually_gone;
using vq_test::run_async;

TEST(Child, StdinRoundTripThroughLineReader) {
  auto lines = run_async([]() -> asio::awaitable<std::vector<std::string>> {
    // g++ 12 cannot compile a braced list inside a co_await expression.
    proc::SpawnOptions options{.argv = {"cat"}, .stdin_ = proc::Stdio::pipe()};
    auto child = proc::Child::spawn(co_await asio::this_coro::executor, options);
    EXPECT_TRUE(child);
    std::vector<std::string> seen;
    // Only stdin_ is set to a pipe, yet stdout_pipe is used, so stdout is a pipe by default; the
    // later tests rely on this too.
    proc::LineReader reader(*child->stdout_pipe());
    // The first write holds two lines, one ending in CRLF, so the reader must split inside one
    // chunk and drop the \r. The last write has no newline and ends in \r, and it must still come
    // out stripped at end of output.
    std::string_view first = "one\r\ntwo\n", last = "last without newline\r";
    EXPECT_TRUE(co_await child->write_stdin(first));
    // Only two lines are read before the second write, because the third is complete only once
    // stdin closes.
    for (int i = 0; i < 2; ++i) seen.push_back(**co_await reader.next());
    EXPECT_TRUE(co_await child->write_stdin(last));
    // Closing stdin lets cat reach end of input and exit; without it, neither the read loop nor
    // wait would finish.
    child->close_stdin();
    // next() yields an error, a line, or an empty optional at end of output, and the empty
    // optional stops the loop.
    while (auto line = co_await reader.next()) {
      if (!line->has_value()) break;
      seen.push_back(**line);
    }
    auto status = co_await child->wait();
    EXPECT_TRUE(status && status->success());
    co_return seen;
  }());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "last without newline"}));
}

TEST(Child, LineOverTheCapIsAnErrorAndReadingGoesOn) {
  auto results = run_async([]() -> asio::awaitable<std::vector<std::string>> {
    // The output is a short line, then 300000 L bytes ended by the bare echo, then the line after.
    proc::SpawnOptions options{.argv = {"bash", "-c", "echo short; head -c 300000 /dev/zero | tr '\\0' L; echo; echo after"}};
    auto child = proc::Child::spawn(co_await asio::this_coro::executor, options);
    // With a cap of 100000 bytes, the 300000-byte line is reported once as LineTooLong, and
    // reading then resumes with after.
    proc::LineReader reader(*child->stdout_pipe(), 100000);
    std::vector<std::string> seen;
    while (true) {
      auto line = co_await reader.next();
      if (!line) {
        seen.push_back(line.error().kind == proc::ProcessError::Kind::LineTooLong ? "<too long>" : "<error>");
        // An error does not end the stream, so the loop asks again instead of stopping.
        continue;
      }
      if (!*line) break;
      seen.push_back(**line);
    }
    (void)co_await child->wait();
    co_return seen;
  }());
  EXPECT_EQ(results, (std::vector<std::string>{"short", "<too long>", "after"}));
}

// Many short lines per read and lines cut across reads all come out whole
// and in order.
TEST(Child, ManyLinesAcrossReadsComeOutWholeAndInOrder) {
  auto lines = run_async([]() -> asio::awaitable<std::vector<std::string>> {
    // 50000 numbered lines are far more than one read returns, so lines get cut across reads, and
    // end has no newline.
    proc::SpawnOptions options{.argv = {"bash", "-c", "seq 1 50000; printf 'end'"}};
    auto child = proc::Child::spawn(co_await asio::this_coro::executor, options);
    proc::LineReader reader(*child->stdout_pipe());
    std::vector<std::string> seen;
    while (auto line = co_await reader.next()) {
      if (!line->has_value()) break;
      seen.push_back(**line);
    }
    (void)co_await child->wait();
    co_return seen;
  }());
  // The 50000 lines from seq plus the unterminated end give 50001.
  ASSERT_EQ(lines.size(), 50001u);
  for (std::size_t i = 0; i < 50000; ++i) ASSERT_EQ(lines[i], std::to_string(i + 1)) << i;
  EXPECT_EQ(lines.back(), "end");
}

TEST(Child, DroppingARunningChildEndsItsGroup) {
  // The child ignores SIGTERM, so only the SIGKILL after the grace ends it.
  pid_t child_pid = 0, grandchild = 0;
  run_async([&]() -> asio::awaitable<bool> {
    // bash prints the background sleep's pid and then waits. kill_grace of 200ms is how long the
    // SIGTERM has before the SIGKILL.
    proc::SpawnOptions options{.argv = {"bash", "-c", "trap '' TERM; sleep 300 & echo $!; wait"}, .kill_grace = 200ms};
    auto child = proc::Child::spawn(co_await asio::this_coro::executor, options);
    proc::LineReader reader(*child->stdout_pipe());
    auto line = co_await reader.next();
    grandchild = std::stoi(**line);
    child_pid = child->pid();
    // The coroutine returns while bash still runs, so dropping child at the end of scope must end
    // both bash and its sleep.
    co_return true;
  }());
  // The grandchild is checked too, because ending only bash would leave the sleep running.
  EXPECT_TRUE(eventually_gone(grandchild));
  EXPECT_TRUE(eventually_gone(child_pid));
}

TEST(Child, KillTreeReachesGrandchildrenAndWaitReportsTheSignal) {
  auto ok = run_async([]() -> asio::awaitable<bool> {
    proc::SpawnOptions options{.argv = {"bash", "-c", "sleep 300 & echo $!; wait"}};
    auto child = proc::Child::spawn(co_await asio::this_coro::executor, options);
    proc::LineReader reader(*child->stdout_pipe());
    pid_t grandchild = std::stoi(**co_await reader.next());
    // try_wait gives no status while the child still runs.
    EXPECT_FALSE(child->try_wait());
    // kill_tree signals the whole group, so the background sleep gets SIGKILL as well, not only
    // bash.
    child->kill_tree(SIGKILL);
    auto status = co_await child->wait();
    EXPECT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    // describe gives both the signal's number and its name.
    EXPECT_EQ(status->describe(), "killed by signal 9 (SIGKILL)");
    co_return eventually_gone(grandchild);
  }());
  EXPECT_TRUE(ok);
}

TEST(Child, StandardStreamsToFilesAndNull) {
  vq_test::TempDir temp;
  const auto& dir = temp.path();
  auto log = dir / "out.log";
  // The input file holds one line, which cat copies into the log on each run.
  auto input = temp.write("in.txt", "from a file\n");
  run_async([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 2; ++i) {  // the second run appends
      proc::SpawnOptions options{.argv = {"bash", "-c", "cat; echo err >&2"},
                                 .stdin_ = proc::Stdio::file(input),
                                 .stdout_ = proc::Stdio::file(log),
                                 .stderr_ = proc::Stdio::null()};
      auto child = proc::Child::spawn(ex, options);
      EXPECT_TRUE(child);
      // A stream sent to a file gets no pipe, so stdout_pipe is null.
      EXPECT_EQ(child->stdout_pipe(), nullptr);
      (void)co_await child->wait();
    }
    // A file in a folder that does not exist makes spawn itself fail, with the error kind
    // NotFound.
    proc::SpawnOptions bad_options{.argv = {"true"}, .stdout_ = proc::Stdio::file(dir / "no" / "such")};
    auto bad = proc::Child::spawn(ex, bad_options);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().kind, proc::ProcessError::Kind::NotFound);
    }
    co_return true;
  }());
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  // Each of the two runs appends one copy, and stderr went to null, so err never reaches the log.
  EXPECT_EQ(text.str(), "from a file\nfrom a file\n");
}

// A log in a folder others write into is opened beneath that folder: a link
// there that stays inside is followed, one that leads out fails the spawn
// and leaves the outside file as it was.
TEST(Child, StreamFileBeneathARootNeverLeavesIt) {
  vq_test::TempDir temp;
  const auto& dir = temp.path();
  // In the layout, ws/logs/out.log links to a file outside ws, ws/away links to the outside
  // folder, and ws/logs/alias.log is a relative link to inner.log in the same folder.
  temp.write("ws/logs/inner.log", "");
  const auto outside = temp.write("outside/secret.txt", "keep me\n");
  std::filesystem::create_symlink(outside, dir / "ws" / "logs" / "out.log");
  std::filesystem::create_symlink(dir / "outside", dir / "ws" / "away");
  std::filesystem::create_symlink("inner.log", dir / "ws" / "logs" / "alias.log");
  const std::filesystem::path ws = dir / "ws";
  run_async([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    // Both paths must work: new.log is created and alias.log is followed to inner.log. The
    // end_with_server flag is set only for new.log, so both ways of spawning are tried.
    for (const char* rel : {"logs/new.log", "logs/alias.log"}) {
      // stdout and stderr name the same file, and both writes land in it in order, as the later
      // checks on written and err expect.
      proc::SpawnOptions options{.argv = {"bash", "-c", "echo written; echo err >&2"},
                                 .stdout_ = proc::Stdio::file_beneath(ws, rel),
                                 .stderr_ = proc::Stdio::file_beneath(ws, rel),
                                 .end_with_server = std::string_view(rel) == "logs/new.log"};
      auto child = proc::Child::spawn(ex, options);
      EXPECT_TRUE(child) << rel;
      if (child) (void)co_await child->wait();
    }
    // Each path leaves ws: through a link to a file, through a linked folder to an existing file
    // and to a new one, or through .., and each one must fail on both ways of spawning.
    for (const char* rel : {"logs/out.log", "away/secret.txt", "away/new.log", "../outside/new.log"}) {
      for (bool with_server : {false, true}) {
        proc::SpawnOptions options{.argv = {"bash", "-c", "echo written"},
                                   .stdout_ = proc::Stdio::file_beneath(ws, rel),
                                   .end_with_server = with_server};
        auto child = proc::Child::spawn(ex, options);
        EXPECT_FALSE(child) << rel;
        if (child) (void)co_await child->wait();
      }
    }
    co_return true;
  }());
  auto slurp = [](const std::filesystem::path& p) {
    std::stringstream text;
    text << std::ifstream(p).rdbuf();
    return text.str();
  };
  EXPECT_EQ(slurp(ws / "logs" / "new.log"), "written\nerr\n");
  EXPECT_EQ(slurp(ws / "logs" / "inner.log"), "written\nerr\n");
  // The outside file keeps its contents, so a failed spawn did not truncate it.
  EXPECT_EQ(slurp(outside), "keep me\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "outside" / "new.log"));
}

TEST(Child, OwnSessionWhenAsked) {
  auto sids = run_async([]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::pair<std::string, std::string> out;
    for (bool session : {false, true}) {
      // bash prints its session id and then its own pid; equal values mean it leads its session.
      proc::SpawnOptions options{.argv = {"bash", "-c", "ps -o sid= -p $$ | tr -d ' '; echo $$"},
                                 .new_session = session};
      auto child = proc::Child::spawn(ex, options);
      proc::LineReader reader(*child->stdout_pipe());
      auto sid = **co_await reader.next();
      auto pid = **co_await reader.next();
      (session ? out.second : out.first) = sid == pid ? "leader" : "not leader";
      (void)co_await child->wait();
    }
    co_return out;
  }());
  EXPECT_EQ(sids.first, "not leader");
  EXPECT_EQ(sids.second, "leader");
}

// A child that must end with the server is started another way (fork, then
// exec); it keeps everything the usual way gives.
TEST(Child, EndingWithTheServerKeepsStreamsFolderGroupAndStartFailures) {
  vq_test::TempDir temp;
  const auto& dir = temp.path();
  run_async([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    // The script prints the working folder, its process group and its pid, and writes VQ_X to
    // stderr, so one run checks cwd, group, environment and stderr redirection on the
    // fork-then-exec path.
    proc::SpawnOptions options{.argv = {"bash", "-c", "pwd; ps -o pgid= -p $$ | tr -d ' '; echo $$; echo \"[$VQ_X]\" >&2"},
                               .cwd = dir,
                               .stderr_ = proc::Stdio::file(dir / "err.log"),
                               .end_with_server = true};
    options.env.set["VQ_X"] = "given";
    auto child = proc::Child::spawn(ex, options);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) co_return false;
    proc::LineReader reader(*child->stdout_pipe());
    EXPECT_EQ(**co_await reader.next(), dir.string());
    auto group = **co_await reader.next();
    EXPECT_EQ(group, **co_await reader.next());  // leads a group of its own
    auto status = co_await child->wait();
    EXPECT_TRUE(status && status->success());

    // A missing cwd is a start failure on this path too, and spawn returns it as NotFound.
    proc::SpawnOptions missing{.argv = {"true"}, .cwd = dir / "no-such", .end_with_server = true};
    auto failed = proc::Child::spawn(ex, missing);
    EXPECT_FALSE(failed);
    if (!failed) co_return false;
    EXPECT_EQ(failed.error().kind, proc::ProcessError::Kind::NotFound);
    co_return true;
  }());
  std::stringstream err;
  err << std::ifstream(dir / "err.log").rdbuf();
  EXPECT_EQ(err.str(), "[given]\n");
}

TEST(Child, EndsWithTheServerThatStartedItHoweverItDies) {
  // With the threadsafe style, the death test runs in a new process that starts this test from the
  // beginning, as the comment below relies on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The "server" is the death test's own process, killed without a chance to
  // end anything. It runs this test again from the start in a new process,
  // so the file it names its child in is named after the test's process.
  const auto pid_file_of = [](pid_t test_process) {
    return ::testing::TempDir() + "vq-end-with-server-" + std::to_string(test_process) + ".pid";
  };
  // Any stale pid file under this process's pid is removed before the death test writes a new one.
  const std::string pid_file = pid_file_of(::getpid());
  std::filesystem::remove(pid_file);
  auto start_and_die = [&] {
    // Inside the death test, the parent is the test process, so getppid gives the same file name
    // that the parent computed.
    const std::string pid_file = pid_file_of(::getppid());
    asio::io_context io;
    proc::SpawnOptions options{.argv = {"sleep", "300"}, .end_with_server = true};
    auto child = proc::Child::spawn(io.get_executor(), options);
    // Exit code 3 instead of SIGKILL makes EXPECT_EXIT fail if the spawn fails.
    if (!child) std::_Exit(3);
    std::ofstream(pid_file) << child->pid() << "\n" << std::flush;
    ::raise(SIGKILL);
  };
  EXPECT_EXIT(start_and_die(), ::testing::KilledBySignal(SIGKILL), "");
  const pid_t pid = vq_test::wait_for_pid(pid_file);
  // A pid that is not positive means no pid was read, and the test stops here.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually_gone(pid));
  // If the sleep outlived its server, it is killed here so a failed test does not leave a
  // 300-second sleep behind.
  if (!vq_test::process_gone(pid)) ::kill(pid, SIGKILL);
  std::filesystem::remove(pid_file);
}

TEST(Which, FindsProgramsOnTheGivenPath) {
  auto bash = proc::which("bash");
  ASSERT_TRUE(bash);
  EXPECT_TRUE(bash->is_absolute());
  EXPECT_FALSE(proc::which("vq-no-such-program"));
  // The search path is a colon list: the folder that does not exist is skipped, and bash is found
  // in the next one.
  EXPECT_EQ(proc::which("bash", "/nonexistent:" + bash->parent_path().string()), *bash);
  EXPECT_FALSE(proc::which("bash", "/nonexistent"));
  EXPECT_FALSE(proc::which("bash", ":relative/dir"));  // never the server's current folder
  // An absolute path to an executable comes back unchanged.
  EXPECT_EQ(proc::which(bash->string()), *bash);
  EXPECT_FALSE(proc::which("/etc/passwd"));  // not executable
}
