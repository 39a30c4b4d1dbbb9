/*
 * Tests for pty::open_shell and the Terminal it gives: each starts a program on a pseudo-terminal
 * inside an asio coroutine, writes keystrokes with write, reads output with read_some and ends
 * with wait or terminate. read_until keeps one screen string per test, searches it with a regex
 * and drops the matched part, so each later search starts after the previous match. The tests
 * cover echo and window size, killing the whole session on terminate or on drop, working folder
 * and start failures, and output that must not be lost while the reader stalls.
 */
#include "infra/pty/terminal.h"

#include "support/process_gone.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

namespace asio = boost::asio;
namespace pty = vq_infra::pty;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using vq_test::eventually_gone;

namespace {

// An interactive bash with nothing from the developer's start-up files and
// a prompt that cannot be mistaken for command output.
pty::ShellOptions bash(pty::Size size = {}) {
  // --norc and --noprofile keep start-up files out; TERM=dumb avoids escape sequences in the
  // output the regexes read.
  return {.argv = {"bash", "--norc", "--noprofile", "-i"},
          .env = {.set = {{"PS1", "PROMPT> "}, {"TERM", "dumb"}}},
          .size = size};
}

// Reads until the screen text so far matches `pattern` (a regex searched in
// everything read), or gives up after 10 s. Gives the first capture group.
asio::awaitable<std::string> read_until(pty::Terminal& term, std::string& screen, std::string pattern) {
  std::regex re(pattern);
  asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
  auto reading = [&]() -> asio::awaitable<std::string> {
    std::array<char, 4096> buffer;
    std::smatch m;
    // Each read is appended before the search runs again, so a match split across reads is still
    // found.
    while (!std::regex_search(screen, m, re)) {
      auto n = co_await term.read_some(buffer);
      // An error or a zero-byte read ends the loop with a marker string instead of hanging.
      if (!n || *n == 0) co_return "<closed>";
      screen.append(buffer.data(), *n);
    }
    std::string found = m.size() > 1 ? m[1].str() : m[0].str();
    // Keeping only the text after the match lets the next call with the same pattern find the next
    // occurrence, not this one again.
    screen = m.suffix();
    co_return found;
  };
  // Racing the reader against a 10 s timer cancels the loser; on timeout the result holds the
  // screen so far, which shows up in the failing comparison.
  auto result = co_await (reading() || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0 ? std::get<0>(result) : "<timed out; screen: " + screen + ">";
}

asio::awaitable<std::string> type(pty::Terminal& term, std::string text) {
  auto written = co_await term.write(text);
  co_return written ? "" : written.error().message;
}

}  // namespace

TEST(Terminal, EchoResizeAndExit) {
  struct Seen {
    std::string echoed, first_size, second_size, tty;
    std::optional<int> code;
  };
  auto seen = vq_test::run_async([]() -> asio::awaitable<Seen> {
    auto options = bash({.cols = 90, .rows = 30});
    auto term = pty::open_shell(co_await asio::this_coro::executor, options);
    EXPECT_TRUE(term) << term.error().message;
    auto& t = **term;
    Seen s;
    std::string screen;
    co_await read_until(t, screen, "PROMPT> ");
    co_await type(t, "echo \"answer-$((6*7))\"; tty\n");
    // Requiring a newline before the match skips the echoed command line, where answer- is
    // followed by $((6*7)) rather than digits.
    s.echoed = co_await read_until(t, screen, "\\n(answer-\\d+)");
    s.tty = co_await read_until(t, screen, "\\n(/dev/\\S+)");
    co_await type(t, "stty size\n");
    // stty size prints rows then columns, so the 90 by 30 start size reads as 30 90.
    s.first_size = co_await read_until(t, screen, "\\n(\\d+ \\d+)");
    EXPECT_TRUE(t.resize({.cols = 100, .rows = 40}));
    co_await type(t, "stty size\n");
    s.second_size = co_await read_until(t, screen, "\\n(\\d+ \\d+)");
    co_await type(t, "exit 7\n");
    auto status = co_await t.wait();
    if (status) s.code = status->code;
    co_return s;
  }());
  EXPECT_EQ(seen.echoed, "answer-42");
  EXPECT_TRUE(seen.tty.starts_with("/dev/pts/")) << seen.tty;
  EXPECT_EQ(seen.first_size, "30 90");
  EXPECT_EQ(seen.second_size, "40 100");
  EXPECT_EQ(seen.code, 7);
}

TEST(Terminal, TerminateAndDropEndTheWholeSession) {
  // A job-control shell runs each background job in a group of its own, so
  // only a session-wide kill reaches it.
  for (bool drop : {false, true}) {
    pid_t shell = 0, job = 0;
    vq_test::run_async([&]() -> asio::awaitable<bool> {
      auto options = bash();
      // An interactive bash ignores SIGTERM, so the shell can only end by the SIGKILL sent after
      // this 200 ms grace.
      options.kill_grace = 200ms;
      auto term = pty::open_shell(co_await asio::this_coro::executor, options);
      EXPECT_TRUE(term);
      auto& t = **term;
      shell = t.pid();
      std::string screen;
      co_await read_until(t, screen, "PROMPT> ");
      co_await type(t, "sleep 300 & echo \"job=$!\"\n");
      job = std::stoi(co_await read_until(t, screen, "\\njob=(\\d+)"));
      // With drop set, the Terminal is destroyed when the coroutine returns, without terminate or
      // wait, and that alone must end the shell and its job.
      if (!drop) {
        t.terminate();
        auto status = co_await t.wait();
        EXPECT_TRUE(status && status->signal == SIGKILL);
      }
      co_return true;
    }());
    ASSERT_GT(job, 0);
    EXPECT_TRUE(eventually_gone(job)) << (drop ? "dropped" : "terminated");
    EXPECT_TRUE(eventually_gone(shell)) << (drop ? "dropped" : "terminated");
  }
}

TEST(Terminal, WorkingFolderAndStartFailures) {
  vq_test::TempDir dir;
  auto where = vq_test::run_async([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto options = bash();
    options.cwd = dir.path();
    auto term = pty::open_shell(ex, options);
    std::string screen;
    // pwd is typed without waiting for the prompt; the line only has to reach the shell and run.
    co_await type(**term, "pwd\n");
    // The first line starting with a slash is pwd's output, since the echoed command starts with
    // pwd itself.
    auto found = co_await read_until(**term, screen, "\\n(/\\S+)");
    (**term).terminate();
    (void)co_await (**term).wait();

    pty::ShellOptions missing{.argv = {"vq-no-such-shell"}};
    auto none = pty::open_shell(ex, missing);
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(none.error().kind, pty::ProcessError::Kind::NotFound);
    }
    auto bad_cwd = bash();
    bad_cwd.cwd = dir.path() / "absent";
    EXPECT_FALSE(pty::open_shell(ex, bad_cwd));
    co_return found;
  }());
  EXPECT_EQ(where, dir.path().string());
}

TEST(Terminal, OutputArrivesWholeAndInOrderPastAStalledReader) {
  // More than the terminal holds back for a reader that has stopped reading:
  // the program must wait for the reader, and nothing may be lost or reordered.
  constexpr int kLines = 250000;
  auto got = vq_test::run_async([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // seq writes 250000 lines straight to the terminal, much more than it holds for a reader that
    // is not reading.
    auto term = pty::open_shell(ex, {.argv = {"seq", "1", std::to_string(kLines)}});
    EXPECT_TRUE(term);
    // Reading starts only after a 300 ms stall, so seq has to block on the full terminal and
    // resume once reading starts.
    asio::steady_timer stall(ex, 300ms);
    co_await stall.async_wait(asio::use_awaitable);
    std::string out;
    std::array<char, 4096> buffer;
    while (true) {
      auto n = co_await (**term).read_some(buffer);
      if (!n || *n == 0) break;
      out.append(buffer.data(), *n);
    }
    (void)co_await (**term).wait();
    co_return out;
  }());
  std::string expected;
  // The terminal turns each newline into carriage return plus newline, so the expected text ends
  // every number with \r\n.
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\r\n";
  // Sizes are compared first so a failure prints small numbers; the full comparison goes through
  // EXPECT_TRUE to avoid printing megabytes of text.
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}
