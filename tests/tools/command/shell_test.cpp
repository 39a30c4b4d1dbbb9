/*
 * Tests Windows shell detection and command building through injected ShellProbe callbacks, so
 * they run on any host. FakeSystem answers the environment lookup, program probes, PATH search and
 * file-existence checks from its fields, and records every program it probed. Detection is checked
 * over a table of shell settings. The command line and the description texts are then checked for
 * each shell kind, and console decoding for several code pages and for an injectable code-page
 * provider.
 */
#include "tools/command/shell.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace vq_tools::command;

namespace {

struct FakeSystem {
  std::optional<std::string> vq_shell;
  std::set<std::string> probes_ok;
  std::map<std::string, std::string> on_path;
  std::set<std::string> files;
  std::vector<std::string> probed;

  ShellProbe probe() {
    ShellProbe p;
    // The variable name is ignored: whatever is asked for returns vq_shell.
    p.getenv = [this](const char*) { return vq_shell; };
    p.probe = [this](const std::string& prog) {
      probed.push_back(prog);
      return probes_ok.contains(prog);
    };
    // Returns the mapped path for a name put in on_path, otherwise nullopt as if it were not
    // found.
    p.find_executable = [this](const std::string& n) -> std::optional<std::string> {
      auto it = on_path.find(n);
      if (it == on_path.end()) return std::nullopt;
      return it->second;
    };
    p.exists = [this](const std::string& f) { return files.contains(f); };
    return p;
  }
};

}  // namespace

TEST(ShellDetection, ForcedAndAutomaticChoices) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::set<std::string> probes_ok;
    std::map<std::string, std::string> on_path;
    std::set<std::string> files;
    ShellKind kind;
    std::string bash;
  };
  // Unset or blank gives the /bin/bash default. Values are trimmed and case-insensitive. cmd is
  // looked up as cmd.exe on PATH, and an absolute path must exist. pwsh and powershell must pass a
  // probe and then run under the probed name. For bash, the bash next to git.exe (/g/cmd/git gives
  // /g/bin/bash) wins over bash.exe on PATH. Any other existing program is run as GitBash.
  const Case cases[] = {
      {"unset is bash", std::nullopt, {}, {}, {}, ShellKind::GitBash, "/bin/bash"},
      {"blank is bash", "   ", {}, {}, {}, ShellKind::GitBash, "/bin/bash"},
      {"CMD with blanks, found on the path", "  CMD ", {}, {{"cmd.exe", "/w/cmd"}}, {}, ShellKind::Cmd, "/w/cmd"},
      {"cmd that is not here falls back to bash", "cmd", {}, {}, {}, ShellKind::GitBash, "/bin/bash"},
      {"absolute cmd.exe path that exists", "/x/cmd.exe", {}, {}, {"/x/cmd.exe"}, ShellKind::Cmd, "/x/cmd.exe"},
      {"absolute cmd.exe path that is missing", "/x/cmd.exe", {}, {}, {}, ShellKind::GitBash, "/bin/bash"},
      {"pwsh probed and run under this system's name", "pwsh", {"pwsh"}, {}, {}, ShellKind::Pwsh, "pwsh"},
      {"absolute pwsh probes and runs that path", "/opt/pwsh.exe", {"/opt/pwsh.exe"}, {}, {}, ShellKind::Pwsh,
       "/opt/pwsh.exe"},
      {"pwsh that fails falls back", "pwsh", {}, {}, {}, ShellKind::GitBash, "/bin/bash"},
      {"powershell probed", "PowerShell", {"powershell"}, {}, {}, ShellKind::PowerShell, "powershell"},
      {"bash next to git wins", "bash", {}, {{"git.exe", "/g/cmd/git"}, {"bash.exe", "/usr/bin/bash"}},
       {"/g/bin/bash"}, ShellKind::GitBash, "/g/bin/bash"},
      {"bash from path", "bash", {}, {{"bash.exe", "/usr/bin/bash"}}, {}, ShellKind::GitBash, "/usr/bin/bash"},
      {"git-bash is a path that is missing", "git-bash", {}, {}, {}, ShellKind::GitBash, "/bin/bash"},
      {"any existing program", "/usr/bin/zsh", {}, {}, {"/usr/bin/zsh"}, ShellKind::GitBash, "/usr/bin/zsh"},
  };
  for (const auto& c : cases) {
    FakeSystem sys{c.value, c.probes_ok, c.on_path, c.files, {}};
    auto shell = detect_windows_shell(sys.probe());
    EXPECT_EQ(shell.kind, c.kind) << c.name;
    EXPECT_EQ(shell.program, c.bash) << c.name;
    // Skipped only for the unset case. Everywhere else the built command must run exactly the
    // program that detection checked.
    if (shell.kind != ShellKind::GitBash || c.value) {
      EXPECT_EQ(build_shell_command(shell, "true", "/w").program, c.bash) << c.name;  // runs what was checked
    }
  }
}

TEST(ShellCommandLine, ProgramsAndArguments) {
  // With no program given, Pwsh runs pwsh.exe, and the command is prefixed with a switch of the
  // console output to UTF-8.
  auto ps = build_shell_command(WindowsShell{ShellKind::Pwsh, {}}, "ls", "/w");
  EXPECT_EQ(ps.program, "pwsh.exe");
  EXPECT_EQ(ps.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                "Bypass", "-Command",
                                                "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; ls"}));
  auto cmd = build_shell_command(WindowsShell{ShellKind::Cmd, {}}, "echo \"hi\"", "/w");
  // cmd gets a single "/c ..." argument with the command's quotes kept as they are.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"/c echo \"hi\""}));
  // Bash gets the command as its own argument after -c, and the working directory is passed
  // through.
  auto bash = build_shell_command(WindowsShell{ShellKind::GitBash, "/bin/bash"}, "a && b", "/w");
  EXPECT_EQ(bash.program, "/bin/bash");
  EXPECT_EQ(bash.args, (std::vector<std::string>{"-c", "a && b"}));
  EXPECT_EQ(bash.cwd, "/w");
}

TEST(ShellTexts, EachKindHasItsOwnPair) {
  const WindowsShell ps{ShellKind::PowerShell, {}}, pwsh{ShellKind::Pwsh, {}}, bash{ShellKind::GitBash, "b"},
      cmd{ShellKind::Cmd, {}};
  EXPECT_NE(ps.tool_description().find("Use \"; if ($?) { cmd2 }\" for chaining."), std::string_view::npos);
  EXPECT_NE(pwsh.tool_description().find("- chain commands:  cmd1 && cmd2\n"), std::string_view::npos);
  EXPECT_EQ(bash.tool_description(),
            "This tool executes commands as `bash -c <command>` via Git Bash.\n"
            "Write standard POSIX/bash syntax \u2014 same as Linux/macOS.\n"
            "Supports &&, pipes, redirects.\n"
            "Limitation: Windows ARG_MAX (~32 KB) caps 'find -exec {} +'; prefer the dedicated search tools.");
  EXPECT_EQ(bash.command_description(), "Bash command to execute as `bash -c <command>`. Supports && for chaining.");
  EXPECT_TRUE(cmd.tool_description().ends_with("- find executable: where python"));
  EXPECT_EQ(cmd.command_description(), "Batch command to execute as `cmd.exe /c <command>`. Supports && for chaining.");
  EXPECT_EQ(fmt::format("{}{}{}{}", ps.name(), pwsh.name(), bash.name(), cmd.name()), "powershellpwshgit-bashcmd");
}

TEST(ConsoleDecoding, CodePagesAndLineEnds) {
  const std::string cafe = "caf\xE9\r\n";
  // A trailing CRLF is dropped, and so is a lone "\n", but a lone "\r" stays. A byte that is not
  // valid UTF-8 becomes U+FFFD under 65001.
  EXPECT_EQ(decode_console_output(cafe, 1252), "caf\u00e9");
  EXPECT_EQ(decode_console_output(cafe, 65001), "caf\uFFFD");
  EXPECT_EQ(decode_console_output("\n", 65001), "");
  EXPECT_EQ(decode_console_output("a\r", 65001), "a\r");
  EXPECT_EQ(decode_console_output("\x82\xa0", 932), "\u3042");  // Shift_JIS hiragana a
  // The injected provider decides for the one-argument form.
  set_console_code_page_provider([] { return 1252u; });
  EXPECT_EQ(decode_console_output(cafe), "caf\u00e9");
  set_console_code_page_provider(nullptr);
  EXPECT_EQ(decode_console_output(cafe), "caf\uFFFD");
}
