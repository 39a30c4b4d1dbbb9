#pragma once
// The shell that runs the terminal tool's commands, chosen once per process,
// the program and arguments for one command line, the texts that tell the
// model which syntax to write, and the decoding of what commands print.
//
// The four kinds and their texts are kept as data. On Linux the automatic
// choice is bash (`/bin/bash -c`); `VQ_SHELL` still selects a kind, but only
// one whose program is really here (cmd is looked up like the others), and
// commands run the very program that was checked.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_tools::command {

enum class ShellKind { PowerShell, Pwsh, GitBash, Cmd };

struct WindowsShell {
  ShellKind kind = ShellKind::GitBash;
  // The program that runs commands: the one detection found or probed (a
  // bash path, a PowerShell program). Empty: the kind's Windows name.
  std::string program;

  std::string_view name() const;                  // "powershell", "pwsh", "git-bash", "cmd"
  std::string_view tool_description() const;      // the run_terminal_cmd description
  std::string_view command_description() const;   // the description of its `command` parameter
};

// What detection reads from the system; injectable so tests can pin it.
struct ShellProbe {
  std::function<std::optional<std::string>(const char*)> getenv;
  std::function<bool(const std::string& program)> probe;  // "-NoProfile -Command exit 0" exits 0
  std::function<std::optional<std::string>(const std::string& name)> find_executable;
  std::function<bool(const std::string& path)> exists;
  static ShellProbe system();
};

// The process-wide choice; the first call detects it.
const WindowsShell& windows_shell();
WindowsShell detect_windows_shell(const ShellProbe& probe);

struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
};
ShellCommand build_shell_command(const WindowsShell& shell, std::string_view command_line,
                                 std::string cwd);
ShellCommand build_shell_command(std::string_view command_line, std::string cwd);

// The console's output code page; UTF-8 (65001) unless replaced.
using CodePageProvider = std::function<unsigned()>;
void set_console_code_page_provider(CodePageProvider provider);

// One output line to text: one trailing "\r\n" or "\n" removed, UTF-8 kept,
// anything else decoded with the console code page (lossy UTF-8 on failure).
std::string decode_console_output(std::string_view bytes);
std::string decode_console_output(std::string_view bytes, unsigned code_page);

// Looks a program up in PATH; a Windows name ending in ".exe" is searched
// without the extension here.
std::optional<std::string> find_executable(const std::string& name);

}  // namespace vq_tools::command
