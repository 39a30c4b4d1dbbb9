/*
 * Chooses, once per process, the shell that runs terminal commands, builds the program, arguments
 * and working directory for one command line, and decodes what commands print. Detection reads
 * VQ_SHELL through a ShellProbe and falls back to /bin/bash as the GitBash kind. windows_shell
 * caches the choice for build_shell_command. Output stays as it is when it is valid UTF-8;
 * otherwise it is converted from the code page that a provider, shared under a mutex, reports.
 */
#include "tools/command/shell.h"

#include "core/utils/utf8.h"
#include "infra/log/log.h"
#include "infra/process/child.h"
#include "infra/process/secret_settings.h"
#include "infra/process/which.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>
#include <unistd.h>

namespace vq_tools::command {
namespace {

namespace stdfs = std::filesystem;
constexpr const char* kTarget = "vq_tools::command::terminal";

// tool_description returns this text for the PowerShell kind; the three texts below serve Pwsh,
// GitBash and Cmd in the same way.
constexpr std::string_view kPowerShellText =
    "This tool executes commands as `powershell.exe -NoProfile -Command <command>`.\n"
    "Write standard PowerShell 5.1 syntax \u2014 do NOT write cmd.exe batch commands.\n"
    "IMPORTANT: PowerShell 5.1 does NOT support &&. Use \"; if ($?) { cmd2 }\" for chaining.\n"
    "Examples:\n"
    "- list files:      Get-ChildItem -Force\n"
    "- chain commands:  cmd1; if ($?) { cmd2 }\n"
    "- recursive grep:  Get-ChildItem -Recurse | Select-String -Pattern 'TODO'\n"
    "- count files:     (Get-ChildItem -Recurse -File | Measure-Object).Count\n"
    "- env var:         $env:FOO='bar'; Write-Output $env:FOO\n"
    "- find executable: (Get-Command python).Source\n"
    "(do NOT use bare 'where' \u2014 it is a PS alias for Where-Object; use where.exe or Get-Command)";

constexpr std::string_view kPwshText =
    "This tool executes commands as `pwsh.exe -NoProfile -Command <command>`.\n"
    "Write standard PowerShell 7+ syntax. Supports &&, pipes, and POSIX-style chaining.\n"
    "Examples:\n"
    "- list files:      Get-ChildItem -Force\n"
    "- chain commands:  cmd1 && cmd2\n"
    "- recursive grep:  Get-ChildItem -Recurse | Select-String -Pattern 'TODO'\n"
    "- count files:     (Get-ChildItem -Recurse -File | Measure-Object).Count\n"
    "- env var:         $env:FOO='bar'; Write-Output $env:FOO\n"
    "- find executable: (Get-Command python).Source\n"
    "(do NOT use bare 'where' \u2014 it is a PS alias for Where-Object; use where.exe or Get-Command)";

constexpr std::string_view kGitBashText =
    "This tool executes commands as `bash -c <command>` via Git Bash.\n"
    "Write standard POSIX/bash syntax \u2014 same as Linux/macOS.\n"
    "Supports &&, pipes, redirects.\n"
    "Limitation: Windows ARG_MAX (~32 KB) caps 'find -exec {} +'; prefer the dedicated search tools.";

constexpr std::string_view kCmdText =
    "This tool executes commands as `cmd.exe /c <command>`.\n"
    "Write Windows batch syntax \u2014 do NOT write PowerShell cmdlets.\n"
    "Supports && for sequential chaining.\n"
    "Examples:\n"
    "- list files:      dir /b\n"
    "- chain commands:  cmd1 && cmd2\n"
    "- env var:         set FOO=bar && echo %FOO%\n"
    "- find executable: where python";

std::string lower(std::string s) {
  // Each byte passes through unsigned char, so bytes above 127 never reach tolower as negative
  // values.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The file stem of the last component; a name whose only dot leads stays whole.
std::string key_of(const std::string& lowered) {
  // Example: "/opt/tools/pwsh.exe" gives "pwsh". A path ending in '/' has no stem, so the whole
  // lowered text is kept and matches no shell name.
  const stdfs::path p(lowered);
  std::string stem = p.stem().string();
  return stem.empty() ? lowered : stem;
}

// Windows names the shells' programs with ".exe"; this platform does not.
std::string platform_name(std::string name) {
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// `program` is already this system's name or path for it.
bool run_probe(const std::string& program) {
  const std::string& prog = program;
  // The shell counts as present only if this command exits with status 0. Its stdout and stderr go
  // to /dev/null, and stdin is inherited.
  const char* argv[] = {prog.c_str(), "-NoProfile", "-Command", "exit 0", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The probe runs the shell like any other child: without the server's secrets.
  std::vector<std::string> env = vq_infra::process::child_environment({});
  // The envp pointers point into `env`'s strings, so `env` must stay alive until posix_spawnp
  // returns, as it does here.
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, prog.c_str(), &actions, nullptr, const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The key is the lowercased stem, but paths keep their original text. PowerShell kinds must pass
// the probe, while cmd and bash need only exist or be found in PATH. Any other existing path runs
// bash-style with "-c": "/usr/bin/zsh" gives key "zsh", matches no name, exists, and becomes
// GitBash with that path.
std::optional<WindowsShell> forced_choice(const std::string& value, const ShellProbe& sys) {
  const std::string key = key_of(lower(value));
  const bool absolute = stdfs::path(value).is_absolute();
  if (key == "pwsh" || key == "powershell") {
    // A bare name is probed through PATH as "pwsh" or "powershell"; an absolute path is probed as
    // given.
    const std::string program = absolute ? value : platform_name(key + ".exe");
    if (!sys.probe(program)) return std::nullopt;
    return WindowsShell{key == "pwsh" ? ShellKind::Pwsh : ShellKind::PowerShell, program};
  }
  if (key == "cmd") {
    // Chosen only where a cmd program exists: elsewhere every command would fail.
    if (absolute) {
      if (sys.exists(value)) return WindowsShell{ShellKind::Cmd, value};
      return std::nullopt;
    }
    if (auto cmd = sys.find_executable("cmd.exe")) return WindowsShell{ShellKind::Cmd, *cmd};
    return std::nullopt;
  }
  if (key == "bash") {
    if (absolute) {
      if (sys.exists(value)) return WindowsShell{ShellKind::GitBash, value};
      return std::nullopt;
    }
    if (auto git = sys.find_executable("git.exe")) {
      // Two parents up from git: "/usr/bin/git" gives "/usr", so "/usr/bin/bash" is checked. If
      // that file is missing, bash is looked up in PATH; an empty root ends the search without
      // that lookup.
      const stdfs::path root = stdfs::path(*git).parent_path().parent_path();
      if (root.empty()) return std::nullopt;
      const std::string bash = (root / "bin" / platform_name("bash.exe")).string();
      if (sys.exists(bash)) return WindowsShell{ShellKind::GitBash, bash};
    }
    if (auto bash = sys.find_executable("bash.exe")) return WindowsShell{ShellKind::GitBash, *bash};
    return std::nullopt;
  }
  if (sys.exists(value)) return WindowsShell{ShellKind::GitBash, value};
  return std::nullopt;
}

// set_console_code_page_provider writes this and decode_console_output reads it, both while
// holding the mutex.
std::mutex g_code_page_mutex;
CodePageProvider g_code_page_provider;  // guarded by g_code_page_mutex

// Maps the listed code pages to ICU converter names: 936 and 54936 share "GBK", and 1250 to 1258
// index the table (1251 gives "windows-1251"). Any other number, 65001 included, gets nullptr, so
// the caller goes straight to lossy repair.
const char* charset_of(unsigned cp) {
  switch (cp) {
    case 932: return "Shift_JIS";
    case 936:
    case 54936: return "GBK";
    case 949: return "EUC-KR";
    case 950: return "Big5";
    default: break;
  }
  static const char* kWindows[] = {"windows-1250", "windows-1251", "windows-1252",
                                   "windows-1253", "windows-1254", "windows-1255",
                                   "windows-1256", "windows-1257", "windows-1258"};
  if (cp >= 1250 && cp <= 1258) return kWindows[cp - 1250];
  return nullptr;
}

std::optional<std::string> decode_with(const char* charset, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(charset, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // The stop callback turns any invalid byte sequence into a failure instead of a substitution, so
  // a wrong code page falls through to to_valid_utf8.
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  // The buffer gives two UTF-16 units per input byte plus slack, so the conversion cannot run out
  // of room; 10 bytes get 24 units.
  std::u16string wide(bytes.size() * 2 + 4, u'\0');
  const int32_t n = ucnv_toUChars(conv, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                  static_cast<int32_t>(bytes.size()), &status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return std::nullopt;
  wide.resize(n);
  UConverter* utf8 = ucnv_open("UTF-8", &status);
  // A UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair's two units need four), so n
  // units get 3n+4 bytes; 5 units get 19.
  std::string out(wide.size() * 3 + 4, '\0');
  const int32_t m = ucnv_fromUChars(utf8, out.data(), static_cast<int32_t>(out.size()), wide.data(),
                                    static_cast<int32_t>(wide.size()), &status);
  ucnv_close(utf8);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(m);
  return out;
}

}  // namespace

std::string_view WindowsShell::name() const {
  switch (kind) {
    case ShellKind::PowerShell: return "powershell";
    case ShellKind::Pwsh: return "pwsh";
    case ShellKind::GitBash: return "git-bash";
    case ShellKind::Cmd: return "cmd";
  }
  return "";
}

std::string_view WindowsShell::tool_description() const {
  switch (kind) {
    case ShellKind::PowerShell: return kPowerShellText;
    case ShellKind::Pwsh: return kPwshText;
    case ShellKind::GitBash: return kGitBashText;
    case ShellKind::Cmd: return kCmdText;
  }
  return "";
}

std::string_view WindowsShell::command_description() const {
  switch (kind) {
    case ShellKind::PowerShell:
      return "PowerShell 5.1 command to run as `powershell.exe -NoProfile -Command <command>`. CRITICAL: && "
             "is NOT supported in PowerShell 5.1 \u2014 run one command per call, or use `;` to separate "
             "independent commands (e.g. `cmd1; cmd2`). For conditional chaining use `cmd1; if ($?) { cmd2 "
             "}`.";
    case ShellKind::Pwsh:
      return "PowerShell 7+ command to run as `pwsh.exe -NoProfile -Command <command>`. Supports && for "
             "chaining (e.g. `cmd1 && cmd2`).";
    case ShellKind::GitBash:
      return "Bash command to execute as `bash -c <command>`. Supports && for chaining.";
    case ShellKind::Cmd:
      return "Batch command to execute as `cmd.exe /c <command>`. Supports && for chaining.";
  }
  return "";
}

std::optional<std::string> find_executable(const std::string& name) {
  auto found = vq_infra::process::which(platform_name(name));
  if (!found) return std::nullopt;
  return found->string();
}

// exists uses the error_code overload, so a path that cannot be checked counts as absent instead
// of throwing.
ShellProbe ShellProbe::system() {
  ShellProbe p;
  p.getenv = [](const char* n) -> std::optional<std::string> {
    const char* v = vq_infra::process::env_setting(n);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  p.probe = run_probe;
  p.find_executable = [](const std::string& n) { return vq_tools::command::find_executable(n); };
  p.exists = [](const std::string& path) {
    std::error_code ec;
    return stdfs::exists(path, ec);
  };
  return p;
}

// VQ_SHELL is used only when it is valid UTF-8 and not blank after trimming; invalid UTF-8 is
// ignored without a warning. Every other path, including a value forced_choice rejects, ends at
// /bin/bash run as GitBash.
WindowsShell detect_windows_shell(const ShellProbe& sys) {
  auto raw = sys.getenv("VQ_SHELL");
  if (raw && vq_core::utils::is_valid_utf8(*raw)) {
    const std::string value = vq_core::utils::trim_whitespace(*raw);
    if (!value.empty()) {
      if (auto choice = forced_choice(value, sys)) {
        VQ_INFO(kTarget, "[terminal] Windows shell (VQ_SHELL={}): {}", value, choice->name());
        return *choice;
      }
      VQ_WARN(kTarget, "[terminal] VQ_SHELL='{}' not found or unrecognized, falling back to auto-detect",
              value);
    }
  }
  VQ_INFO(kTarget, "[terminal] Windows shell: /bin/bash");
  return WindowsShell{ShellKind::GitBash, "/bin/bash"};
}

const WindowsShell& windows_shell() {
  // The function-local static is initialised once and thread-safely, so detection runs only on the
  // first call and later changes to VQ_SHELL are not seen.
  static const WindowsShell shell = detect_windows_shell(ShellProbe::system());
  return shell;
}

ShellCommand build_shell_command(const WindowsShell& shell, std::string_view command_line,
                                 std::string cwd) {
  VQ_INFO(kTarget, "[terminal] exec ({}): {}", shell.name(), command_line);
  ShellCommand c;
  c.cwd = std::move(cwd);
  switch (shell.kind) {
    case ShellKind::PowerShell:
    case ShellKind::Pwsh:
      c.program = !shell.program.empty() ? shell.program
                  : shell.kind == ShellKind::Pwsh ? "pwsh.exe"
                                                  : "powershell.exe";
      c.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; " + std::string(command_line)};
      break;
    case ShellKind::GitBash:
      // There is no fallback name here; detect_windows_shell sets the program in every GitBash
      // case.
      c.program = shell.program;
      c.args = {"-c", std::string(command_line)};
      break;
    case ShellKind::Cmd:
      c.program = shell.program.empty() ? "cmd.exe" : shell.program;
      // "/c" and the command form one argument, so "dir /b" is passed as "/c dir /b".
      c.args = {"/c " + std::string(command_line)};
      break;
  }
  return c;
}

ShellCommand build_shell_command(std::string_view command_line, std::string cwd) {
  return build_shell_command(windows_shell(), command_line, std::move(cwd));
}

void set_console_code_page_provider(CodePageProvider provider) {
  std::lock_guard lock(g_code_page_mutex);
  g_code_page_provider = std::move(provider);
}

std::string decode_console_output(std::string_view bytes, unsigned code_page) {
  // Only one line ending is removed: "abc\r\n" gives "abc", and "abc\n\n" gives "abc\n".
  if (bytes.ends_with("\r\n"))
    bytes.remove_suffix(2);
  else if (bytes.ends_with("\n"))
    bytes.remove_suffix(1);
  if (vq_core::utils::is_valid_utf8(bytes)) return std::string(bytes);
  if (const char* charset = charset_of(code_page))
    if (auto text = decode_with(charset, bytes)) return *text;
  return vq_core::utils::to_valid_utf8(bytes);
}

std::string decode_console_output(std::string_view bytes) {
  unsigned cp = 65001;
  {
    std::lock_guard lock(g_code_page_mutex);
    // The provider runs while the mutex is held, so it must not call
    // set_console_code_page_provider. Without a provider, 65001 is used, which charset_of does not
    // map, so bytes that are not UTF-8 are repaired lossily.
    if (g_code_page_provider) cp = g_code_page_provider();
  }
  return decode_console_output(bytes, cp);
}

}  // namespace vq_tools::command
