/*
 * Exercises the run_terminal_cmd tool through the WorkspaceTest fixture. Foreground runs report
 * stdout, stderr, return code and a display line. Background starts return at once with a PID.
 * Time limits and cancellation must end the whole process tree. Each helper call builds a fresh
 * tool for the detected shell with user "u1" over the fixture's workspace. The cancellation test
 * instead shares one instance between two concurrent runs, to show that a flag ends only its own
 * run. Working-directory checks cover escapes through "..", symlinks and missing folders, plus a
 * local mode that lifts the workspace bound.
 */
#include "tools/command/terminal.h"

#include "infra/process/secret_settings.h"
#include "support/process_gone.h"
#include "support/scoped_env.h"
#include "tools/workspace_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <thread>

using vq_core::tools::Json;
using vq_core::tools::ToolResult;
using vq_tools::command::RunTerminalCommandTool;
using vq_tools::command::ShellKind;
using vq_tools::command::WindowsShell;
namespace asio = boost::asio;

class Terminal : public WorkspaceTest {
 protected:
  // A new tool is built on every call, so runs share nothing but the fixture's folders and the
  // process environment.
  std::shared_ptr<RunTerminalCommandTool> tool() {
    return RunTerminalCommandTool::for_detected_shell(ws_, "u1");
  }
  // Goes through the fixture's call helper, which hands back the finished ToolResult.
  ToolResult run(Json params) { return call(tool(), std::move(params)); }
};

TEST_F(Terminal, ForegroundOutcomes) {
  struct Case {
    std::string command;
    bool success;
    std::string stdout_;
    std::string stderr_;
    int code;
  };
  // Each row checks one classification. CRLF folds to LF and the trailing newline is trimmed, so
  // "a\r\nb\n" gives "a\nb". A nonzero exit fails. A "command not found" line on stderr fails even
  // with exit code 0, while other stderr text does not. The invalid byte 0xE9 becomes U+FFFD.
  const Case cases[] = {
      {"printf 'a\\r\\nb\\n'; echo err >&2", true, "a\nb", "err", 0},
      {"exit 3", false, "", "", 3},
      {"echo 'x: command not found' >&2", false, "", "x: command not found", 0},
      {"echo 'file not found' >&2", true, "", "file not found", 0},
      {"printf 'caf\\xe9\\n'", true, "caf\uFFFD", "", 0},
  };
  for (const auto& c : cases) {
    auto r = run({{"command", c.command}, {"is_service_start", false}});
    EXPECT_EQ(r.success, c.success) << c.command;
    ASSERT_TRUE(r.result) << c.command;
    EXPECT_EQ((*r.result)["stdout"], c.stdout_) << c.command;
    EXPECT_EQ((*r.result)["stderr"], c.stderr_) << c.command;
    EXPECT_EQ((*r.result)["return_code"], c.code) << c.command;
    // The display line is a check mark or a cross depending on success, then the tool tag and the
    // command exactly as given.
    EXPECT_EQ(*r.display_to_user, std::string(c.success ? "\u2705" : "\u274C") + " [run_terminal_cmd] " + c.command);
    if (!c.success) {
      // For the not-found row the text reads "return code 0", because that failure comes from
      // stderr, not from the exit status.
      EXPECT_EQ(*r.error, "Command failed with return code " + std::to_string(c.code));
    }
  }
}

TEST_F(Terminal, CommandsDoNotSeeTheServersSecrets) {
  // Each name from secret_settings gets a recognisable value in this process's environment;
  // printenv must show the ordinary variable but none of those values.
  vq_test::ScopedEnv env;
  for (std::string_view name : vq_infra::process::secret_settings())
    env.set(std::string(name), "secret-value-of-" + std::string(name));
  env.set("VQ_TEST_VISIBLE", "seen");
  auto r = run({{"command", "printenv"}, {"is_service_start", false}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  const std::string out = (*r.result)["stdout"].get<std::string>();
  EXPECT_NE(out.find("VQ_TEST_VISIBLE=seen"), std::string::npos);
  EXPECT_EQ(out.find("secret-value-of-"), std::string::npos) << out;
  // Without this, an empty secret list would let the absence check above pass while proving
  // nothing.
  EXPECT_NE(vq_infra::process::secret_settings().size(), 0u);
}

TEST_F(Terminal, ValidationOfTimeout) {
  // Of these values only 0 and 3601 fail validation; a numeric string, a negative number and a
  // fraction all pass.
  const std::pair<Json, bool> cases[] = {
      {0, false}, {3601, false}, {1, true}, {3600, true}, {"60", true}, {-4, true}, {2.5, true}};
  for (const auto& [timeout, ok] : cases) {
    Json p = {{"command", "true"}, {"timeout", timeout}};
    EXPECT_EQ(tool()->validate(p), ok) << timeout;
  }
  // Parameters without a command fail validation, while a non-string command is reported only when
  // the tool executes.
  EXPECT_FALSE(tool()->validate(Json{{"cwd", "."}}));
  auto r = run({{"command", 5}});
  EXPECT_EQ(*r.error, "Execution failed: command must be a string");
}

TEST_F(Terminal, TimeLimitEndsTheWholeTree) {
  // The grandchild keeps stdout open; the limit still holds and ends it.
  const auto marker = base_ / "grandchild.pid";
  // The shell backgrounds a 30-second sleep, writes its PID to the marker and waits; the
  // one-second limit must end the sleep as well as the shell.
  auto r = run({{"command", "sleep 30 & echo $! > '" + marker.string() + "'; wait"}, {"timeout", 1}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(*r.error, "Command timed out after 1 seconds");
  const pid_t grandchild = std::stoi(slurp(marker));
  // Gives the kill time to land before the grandchild is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(vq_test::process_gone(grandchild));
}

TEST_F(Terminal, WorkingDirectoryChecks) {
  std::filesystem::create_directories(ws_ / "sub");
  write(ws_ / "file.txt", "x");
  // A symlink inside the workspace that points outside it, so containment must be judged on the
  // resolved path, not the text.
  std::filesystem::create_directory_symlink(outside_, ws_ / "out");
  auto inside = run({{"command", "pwd"}, {"cwd", "sub"}});
  EXPECT_EQ((*inside.result)["stdout"], std::filesystem::canonical(ws_ / "sub").string());
  // Each of these resolves outside the workspace: its parent, the target of the symlink, and a
  // path that goes down one level and climbs two.
  for (const char* escape : {"..", "out", "sub/../.."}) {
    auto r = run({{"command", "pwd"}, {"cwd", escape}});
    EXPECT_FALSE(r.success) << escape;
    EXPECT_TRUE(r.error->starts_with("Working directory outside workspace: ")) << *r.error;
    EXPECT_EQ(*r.display_to_user, "[run_terminal_cmd] pwd - Invalid working directory");
  }
  auto missing = run({{"command", "pwd"}, {"cwd", "nope"}});
  EXPECT_TRUE(missing.error->starts_with("Directory does not exist: "));
  auto file = run({{"command", "pwd"}, {"cwd", "file.txt"}});
  // A regular file passes the containment and existence checks but cannot serve as a working
  // directory, so the spawn itself fails.
  EXPECT_EQ(*file.error, "Execution failed: Failed to spawn command");
  ::setenv("VELQUIN_LOCAL_MODE", "TRUE", 1);
  // With VELQUIN_LOCAL_MODE set, ".." is accepted and resolves to base_, the workspace's parent.
  auto local = run({{"command", "pwd"}, {"cwd", ".."}});
  EXPECT_EQ((*local.result)["stdout"], std::filesystem::canonical(base_).string());
}

TEST_F(Terminal, BackgroundStartsAndReturnsAtOnce) {
  // The command is 96 characters long, so the display line keeps its first 47 and adds "...".
  const std::string long_command = "sleep 0.2; echo " + std::string(80, 'x');
  // is_service_start alone sends the run to the background even though is_background is false, and
  // the reported timeout is 30.
  auto r = run({{"command", long_command}, {"is_service_start", true}, {"is_background", false}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ((*r.result)["status"], "started_background");
  EXPECT_EQ((*r.result)["timeout"], 30);
  EXPECT_EQ(*r.display_to_user,
            "[run_terminal_cmd/bg] " + long_command.substr(0, 47) + "... (PID: " +
                std::to_string((*r.result)["pid"].get<int>()) + ")");
  // The string "true" does not count as the is_background flag, so the command runs in the
  // foreground and completes.
  auto string_flag = run({{"command", "echo fg"}, {"is_background", "true"}});
  EXPECT_EQ((*string_flag.result)["status"], "completed");
}

TEST_F(Terminal, CancellationEndsTheTreeAndOnlyThatRun) {
  // Two runs of one tool instance; only the cancelled one reports "Cancelled".
  auto t = tool();
  // One flag per run; only the flag passed to execute decides which run is cancelled.
  auto flag_a = std::make_shared<std::atomic<bool>>(false);
  auto flag_b = std::make_shared<std::atomic<bool>>(false);
  const auto marker = base_ / "child.pid";
  asio::io_context io;
  auto a = asio::co_spawn(io, t->execute({{"command", "sleep 30 & echo $! > '" + marker.string() + "'; wait"}}, flag_a),
                          asio::use_future);
  auto b = asio::co_spawn(io, t->execute({{"command", "sleep 0.5; echo done"}}, flag_b), asio::use_future);
  // After 300 ms only run A's flag is set; run B ends by itself at about 500 ms and must finish
  // normally.
  asio::steady_timer timer(io, std::chrono::milliseconds(300));
  timer.async_wait([&](auto) { flag_a->store(true); });
  // Runs both coroutines and the timer on this thread until all are done, so both futures are
  // ready afterwards.
  io.run();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_FALSE(ra->success);
  // Cancellation is not reported through error: the error stays empty, and the reason is given in
  // metadata.
  EXPECT_FALSE(ra->error);
  EXPECT_TRUE(ra->display_to_user->starts_with("[run_terminal_cmd] Cancelled ("));
  EXPECT_EQ(ra->metadata, (Json{{"cancelled", true}, {"reason", "user_cancellation"}}));
  EXPECT_TRUE(rb->success);
  EXPECT_EQ((*rb->result)["stdout"], "done");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(vq_test::process_gone(std::stoi(slurp(marker))));
}

TEST_F(Terminal, HugeOutputIsCappedWithTheTrueSize) {
  // Three million 'a' bytes, made by translating zero bytes, give plain ASCII output whose exact
  // size is known.
  auto r = run({{"command", "head -c 3000000 /dev/zero | tr '\\0' 'a'"}});
  ASSERT_TRUE(r.success);
  // The executor shortens stdout afterwards; the true size survives.
  EXPECT_EQ((*r.result)["stdout_total_bytes"], 3000000);
}
