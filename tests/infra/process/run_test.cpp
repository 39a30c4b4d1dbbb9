/*
 * Tests for running a child program through proc::run: each test builds an argument list, usually
 * a bash script, plus RunOptions, and awaits the result on an io context through run_async. They
 * check the reported status, the captured streams and their caps, the timeout, stop-token and asio
 * cancellation paths, environment filtering, the working folder and start failures. Where a script
 * starts a grandchild, it writes that pid to a file so the test can read it back and check the
 * whole process tree is gone afterwards.
 */
#include "infra/process/run.h"

#include "support/process_gone.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace asio = boost::asio;
namespace proc = vq_infra::process;
using namespace std::chrono_literals;
using vq_test::eventually_gone;
using vq_test::run_async;
using vq_test::TempDir;

namespace {

// Runs the script through bash -c, so the shell's own exit, signals and background jobs are what
// run has to observe.
std::expected<proc::RunOutput, proc::ProcessError> run_bash(std::string script, proc::RunOptions options = {}) {
  return run_async(proc::run({"bash", "-c", script}, std::move(options)));
}

// Waits for the script to have written its pid: an empty file is no pid.
pid_t read_pid(const std::filesystem::path& file) { return vq_test::wait_for_pid(file.string()); }


}  // namespace

// A script that kills its own shell with $$ ends by that signal, so status carries a signal and no
// code, while exit N gives a code and no signal.
TEST(Run, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  } cases[] = {
      {"exit 0", 0, {}},
      {"exit 3", 3, {}},
      {"kill -TERM $$", {}, SIGTERM},
      {"kill -KILL $$", {}, SIGKILL},
  };
  for (const auto& c : cases) {
    auto out = run_bash(c.script);
    ASSERT_TRUE(out) << c.script << ": " << out.error().message;
    EXPECT_EQ(out->status.code, c.code) << c.script;
    EXPECT_EQ(out->status.signal, c.signal) << c.script;
    EXPECT_FALSE(out->timed_out);
  }
}

// The stdout writer is sent to the background and the shell waits for both, so both pipes fill at
// the same time.
TEST(Run, DrainsLargeOutputOnBothStreamsAtOnce) {
  // Each stream is far larger than a pipe buffer: reading one stream to its
  // end before the other would deadlock.
  const std::string script =
      "head -c 6000000 /dev/zero | tr '\\0' o & head -c 5000000 /dev/zero | tr '\\0' e >&2; wait";
  // 16 << 20 is 16777216 bytes, above the 6000000 and 5000000 written, so neither stream is cut
  // and total_bytes equals the text length.
  auto out = run_async(proc::run({"bash", "-c", script}, {.max_output_bytes = 16 << 20}), 4);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_.total_bytes, 6000000u);
  EXPECT_EQ(out->stderr_.total_bytes, 5000000u);
  EXPECT_FALSE(out->stdout_.truncated());
  const auto text = out->stdout_.text();
  EXPECT_EQ(text.size(), 6000000u);
  EXPECT_EQ(text.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(out->stderr_.text().find_first_not_of('e'), std::string::npos);
}

TEST(Run, StdinTextReachesTheChildWhileItsOutputIsRead) {
  // 3 << 20 is 3145728 bytes, far more than a pipe holds: cat blocks on output until it is read,
  // so the input can only go through if run writes and reads together.
  std::string input(3 << 20, 'x');
  // A newline every 1000 bytes makes cat pass the text through in lines rather than one huge run.
  for (std::size_t i = 0; i < input.size(); i += 1000) input[i] = '\n';
  auto out = run_async(proc::run({"cat"}, {.stdin_text = input, .max_output_bytes = 8 << 20}));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_.text(), input);
}

TEST(Run, OutputOverTheCapKeepsHeadAndTailAndTheTrueSize) {
  // 5 + 100000 + 3 = 100008 bytes against a cap of 1000: head keeps the start and tail the end,
  // together exactly 1000 bytes, while total_bytes still counts everything.
  auto out = run_bash("printf 'BEGIN'; head -c 100000 /dev/zero | tr '\\0' m; printf 'END'",
                      {.max_output_bytes = 1000});
  ASSERT_TRUE(out) << out.error().message;
  const auto& s = out->stdout_;
  EXPECT_EQ(s.total_bytes, 5u + 100000u + 3u);
  EXPECT_TRUE(s.truncated());
  EXPECT_EQ(s.head.size() + s.tail.size(), 1000u);
  EXPECT_EQ(s.head.substr(0, 5), "BEGIN");
  EXPECT_EQ(s.tail.substr(s.tail.size() - 3), "END");
  // text() with a separator joins head, separator and tail, so a reader sees where bytes were
  // dropped.
  const auto text = s.text("\n[...]\n");
  EXPECT_EQ(text, s.head + "\n[...]\n" + s.tail);
}

TEST(Run, TimeoutEndsTheWholeTree) {
  // A plain grandchild, one that ignores SIGTERM, and a child that closed its
  // output but keeps running: all must be gone when the run returns.
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"grandchild", "sleep 300 & echo $! > \"$PIDFILE\"; sleep 300"},
      {"ignores SIGTERM", "bash -c 'trap \"\" TERM; sleep 300' & echo $! > \"$PIDFILE\"; wait"},
      {"closed output", "exec >&- 2>&-; sleep 300 & echo $! > \"$PIDFILE\"; wait"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto pidfile = dir.path() / "pid";
    auto started = std::chrono::steady_clock::now();
    // A 300 ms timeout with a 300 ms grace: the 10 s bound below leaves wide room yet fails if run
    // waits for the 300 s sleeps.
    auto out = run_bash(c.script, {.env = {.set = {{"PIDFILE", pidfile.string()}}},
                                   .timeout = 300ms,
                                   .kill_grace = 300ms});
    ASSERT_TRUE(out) << c.name << ": " << out.error().message;
    EXPECT_TRUE(out->timed_out) << c.name;
    EXPECT_TRUE(out->status.signal.has_value()) << c.name << ": " << out->status.describe();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
    pid_t grandchild = read_pid(pidfile);
    ASSERT_GT(grandchild, 0) << c.name;
    EXPECT_TRUE(eventually_gone(grandchild)) << c.name;
  }
}

TEST(Run, StopTokenCancelsAndEndsTheTree) {
  TempDir dir;
  auto pidfile = dir.path() / "pid";
  std::stop_source stop;
  // A timer fires request_stop 300 ms after the run starts, while the script is still waiting on
  // its background sleep.
  auto out = run_async([&]() -> asio::awaitable<std::expected<proc::RunOutput, proc::ProcessError>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    timer.async_wait([&](auto) { stop.request_stop(); });
    // g++ 12 cannot compile a braced list inside a co_await expression.
    std::vector<std::string> argv{"bash", "-c", "sleep 300 & echo $! > \"$PIDFILE\"; wait"};
    proc::RunOptions options{.env = {.set = {{"PIDFILE", pidfile.string()}}}, .stop = stop.get_token()};
    co_return co_await proc::run(argv, options);
  }());
  // A stopped run gives a Cancelled error instead of a RunOutput, yet the grandchild must still be
  // killed.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, proc::ProcessError::Kind::Cancelled);
  const pid_t grandchild = read_pid(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually_gone(grandchild));
}

TEST(Run, AlreadyStoppedTokenStartsNothing) {
  TempDir dir;
  std::stop_source stop;
  // The token is stopped before run is called: the mark file must not appear, showing no child was
  // started at all.
  stop.request_stop();
  auto out = run_bash("touch \"$MARK\"", {.env = {.set = {{"MARK", (dir.path() / "ran").string()}}},
                                           .stop = stop.get_token()});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, proc::ProcessError::Kind::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

TEST(Run, AsioCancellationEndsTheTree) {
  using namespace asio::experimental::awaitable_operators;
  TempDir dir;
  auto pidfile = dir.path() / "pid";
  auto started = std::chrono::steady_clock::now();
  auto lost = run_async(
      [&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        std::vector<std::string> argv{"bash", "-c", "sleep 300 & echo $! > \"$PIDFILE\"; wait"};
        proc::RunOptions options{.env = {.set = {{"PIDFILE", pidfile.string()}}}};
        // The || operator cancels whichever side loses; index 1 means the timer won, so run was
        // cancelled by asio and must still end the tree before it completes.
        auto winner = co_await (proc::run(argv, options) || timer.async_wait(asio::use_awaitable));
        co_return winner.index() == 1;
      }(),
      2);
  EXPECT_TRUE(lost);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const pid_t grandchild = read_pid(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually_gone(grandchild));
}

TEST(Run, FinishesWhenTheChildExitsThoughAGrandchildHoldsThePipe) {
  TempDir dir;
  auto pidfile = dir.path() / "pid";
  auto started = std::chrono::steady_clock::now();
  // bash prints done and exits while the 30 s sleep still holds the output pipe open; the run must
  // end on the child's exit, which the 5 s bound checks.
  auto out = run_bash("sleep 30 & echo $! > \"$PIDFILE\"; echo done",
                      {.env = {.set = {{"PIDFILE", pidfile.string()}}}});
  auto took = std::chrono::steady_clock::now() - started;
  pid_t grandchild = read_pid(pidfile);
  // The grandchild is killed before any assertion, so a failed check does not leave it running.
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_.text(), "done\n");
  EXPECT_TRUE(out->status.success());
  EXPECT_LT(took, 5s);
}

TEST(Run, EnvironmentChangesReachOnlyTheChild) {
  vq_test::ScopedEnv env;
  env.set("VQ_TEST_REMOVED_FOR_CHILD", "server").unset("VQ_TEST_CHILD_ONLY");
  // ${NAME-unset} prints unset only when the variable is absent, not when it is empty, so it tells
  // a removed variable from an empty one.
  auto out = run_bash("echo \"[$VQ_TEST_CHILD_ONLY][${VQ_TEST_REMOVED_FOR_CHILD-unset}][$HOME]\"",
                      {.env = {.remove = {"VQ_TEST_REMOVED_FOR_CHILD"},
                               .set = {{"VQ_TEST_CHILD_ONLY", "child"}, {"HOME", "/child-home"}}}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_.text(), "[child][unset][/child-home]\n");
  // The parent's own environment keeps its values: the set, remove and HOME changes apply only to
  // the child.
  EXPECT_EQ(std::getenv("VQ_TEST_CHILD_ONLY"), nullptr);
  EXPECT_STREQ(std::getenv("VQ_TEST_REMOVED_FOR_CHILD"), "server");
  EXPECT_STRNE(std::getenv("HOME"), "/child-home");
}

TEST(Run, SecretSettingsReachAChildOnlyWhenGivenByName) {
  vq_test::ScopedEnv env;
  env.set("VERCEL_TOKEN", "server-token").set("REDIS_PASSWORD", "server-password");
  // Both secrets are set in the parent, but only the one listed in set reaches the child, with the
  // given value; the other shows as unset.
  auto out = run_bash("echo \"[${VERCEL_TOKEN-unset}][${REDIS_PASSWORD-unset}]\"",
                      {.env = {.set = {{"VERCEL_TOKEN", "given"}}}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_.text(), "[given][unset]\n");
  // Holding the second secret back from the child leaves it untouched in the parent.
  EXPECT_STREQ(std::getenv("REDIS_PASSWORD"), "server-password");
}

TEST(Run, WorkingFolderAndStartFailures) {
  TempDir dir;
  auto out = run_async(proc::run({"pwd"}, {.cwd = dir.path()}));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_.text(), dir.path().string() + "\n");

  // A program name that cannot be found gives the NotFound kind, not a child that fails later.
  auto missing = run_async(proc::run({"vq-no-such-program"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, proc::ProcessError::Kind::NotFound);

  auto bad_cwd = run_async(proc::run({"pwd"}, {.cwd = dir.path() / "absent"}));
  ASSERT_FALSE(bad_cwd);
  // The error for a missing working folder names that folder in its message.
  EXPECT_NE(bad_cwd.error().message.find("absent"), std::string::npos) << bad_cwd.error().message;

  auto empty = run_async(proc::run({}));
  EXPECT_FALSE(empty);
}

TEST(Run, ManyConcurrentRunsOnAMultiThreadedContext) {
  auto all_ok = run_async(
      []() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto one = [](int i) -> asio::awaitable<bool> {
          std::vector<std::string> argv{"bash", "-c",
                                        "head -c 300000 /dev/zero | tr '\\0' x; echo -n " + std::to_string(i) + " >&2"};
          auto out = co_await proc::run(argv);
          co_return out && out->stdout_.total_bytes == 300000 && out->stderr_.text() == std::to_string(i);
        };
        // && runs the four runs together and waits for all; each checks its own stdout size and
        // stderr number, so crossed or lost output between runs shows up.
        auto [a, b, c, d] = co_await (one(1) && one(2) && one(3) && one(4));
        co_return a && b && c && d;
      }(),
      4);
  EXPECT_TRUE(all_ok);
}
