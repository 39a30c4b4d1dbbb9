/*
 * Runs one shell command line for the model. `execute` checks the parameters, resolves the working
 * directory and keeps it inside the workspace, and wraps the command with `build_shell_command`.
 * It then takes one of two paths. A background command is spawned with its output discarded and
 * its PID returned at once. A foreground command runs under a timeout with size-capped captured
 * output, and a stop token that `watch_flag` fires from the shared cancel flag. A foreground
 * result succeeds only on exit code 0 with no "command not found" text in either stream.
 */
#include "tools/command/terminal.h"

#include "core/utils/utf8.h"
#include "infra/fs/confine.h"
#include "infra/log/log.h"
#include "infra/process/child.h"
#include "infra/process/run.h"
#include "tools/utils/paths.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stop_token>

namespace vq_tools::command {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
namespace proc = vq_infra::process;
using vq_core::tools::ToolError;
using vq_core::tools::ToolResult;
constexpr const char* kTarget = "vq_tools::command::terminal";

// Elapsed wall time as fractional seconds, used for `execution_time` and the "Cancelled (1.2s)"
// display.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Captured bytes to the joined text of decoded lines.
std::string decode_lines(const proc::CapturedOutput& out) {
  // The marker stays empty unless bytes were dropped, so output under the limit comes back with
  // only decoding applied.
  std::string marker;
  if (out.truncated())
    marker = fmt::format("\n... [output truncated: {} bytes in all] ...\n", out.total_bytes);
  const std::string raw = out.text(marker);
  std::string text;
  std::size_t pos = 0;
  bool first = true;
  // Each piece keeps its own trailing newline and is decoded on its own; every piece after the
  // first gets an extra '\n' in front. For "a\nb" the pieces are "a\n" and "b". Empty output gives
  // an empty string.
  while (pos < raw.size()) {
    const auto nl = raw.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? raw.size() : nl + 1;
    if (!first) text += '\n';
    first = false;
    text += decode_console_output(std::string_view(raw).substr(pos, end - pos));
    pos = end;
  }
  return text;
}

// Both strings are taken by value so lowercasing leaves the caller's text alone. The match ignores
// case. For example, stderr "Bash: foo: Not Found" lowers to "bash: foo: not found" and returns
// true. This makes a command that exits 0 but prints such text count as failed.
bool command_not_found(std::string out, std::string err) {
  auto lower = [](std::string& s) {
    // Taking each char as unsigned char keeps negative bytes out of `tolower`, where they are
    // undefined.
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  };
  lower(out);
  lower(err);
  if (out.find("command not found") != std::string::npos || err.find("command not found") != std::string::npos)
    return true;
  return err.find("not found") != std::string::npos &&
         (err.find("zsh:") != std::string::npos || err.find("bash:") != std::string::npos);
}

// Background children stay owned here until they exit, so dropping the tool
// call never ends them.
asio::awaitable<void> keep_until_exit(std::shared_ptr<proc::Child> child) {
  // The coroutine holds the shared_ptr until `wait` completes, so the Child object lives exactly
  // as long as the process.
  co_await child->wait();
}

// Turns the shared cancellation flag into a stop request, polling every 50 ms
// until the run is over.
asio::awaitable<void> watch_flag(CancelFlag flag, std::shared_ptr<std::stop_source> stop,
                                 std::shared_ptr<std::atomic<bool>> done) {
  // The timer runs on the caller's executor. `done` is shared with `execute`, so the loop ends at
  // most one 50 ms tick after the run finishes.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done->load()) {
    // A null flag never requests a stop; the loop then only waits for `done`.
    if (flag && flag->load()) {
      stop->request_stop();
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// The workspace path is normalized once here; every later cwd resolution and confinement check
// starts from it.
RunTerminalCommandTool::RunTerminalCommandTool(const stdfs::path& workspace, std::string user_id,
                                               std::string description, std::string command_description)
    : workspace_(utils::normalize_path(workspace)),
      user_id_(std::move(user_id)),
      description_(std::move(description)),
      command_description_(std::move(command_description)) {}

std::shared_ptr<RunTerminalCommandTool> RunTerminalCommandTool::for_detected_shell(const stdfs::path& workspace,
                                                                                   std::string user_id) {
  // The detected shell supplies both the tool's description and the description of the `command`
  // parameter.
  const auto& shell = windows_shell();
  return std::make_shared<RunTerminalCommandTool>(workspace, std::move(user_id), std::string(shell.tool_description()),
                                                  std::string(shell.command_description()));
}

// Only `command` and `is_service_start` are required. The timeout bounds 1-3600 given here are the
// same ones `validate` enforces.
Json RunTerminalCommandTool::parameters() const {
  Json props = Json::object();
  props["command"] = {{"type", "string"}, {"description", command_description_}};
  props["is_service_start"] = {
      {"type", "boolean"},
      {"description",
       "Whether this command is starting a service (e.g., npm start, python manage.py runserver). Service start "
       "commands typically run indefinitely and should be run in background."}};
  props["is_background"] = {
      {"type", "boolean"}, {"description", "Whether to run the command in background"}, {"default", false}};
  props["cwd"] = {{"type", "string"},
                  {"description", "Working directory for command execution (absolute path or relative to workspace)"},
                  {"default", nullptr}};
  props["timeout"] = {
      {"type", "integer"},
      {"description",
       "Command execution timeout in seconds. Choose intelligently based on command type: 300-600s for package "
       "installs (npm install, pip install, apt install), 180-300s for builds/compiles, 120-180s for tests, "
       "60-120s for git operations/downloads, 30-60s for simple commands (ls, cd, echo). Consider project size, "
       "network conditions, and first-time vs cached operations."},
      {"default", 30},
      {"minimum", 1},
      {"maximum", 3600}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"command", "is_service_start"});
  return schema;
}

bool RunTerminalCommandTool::validate(const Json& params) const {
  if (!params.is_object() || !params.contains("command")) return false;
  // The timeout is checked only when `u64_param` yields a value: 0 fails, 3600 passes, and an
  // absent timeout passes.
  if (auto t = vq_core::tools::u64_param(params, "timeout")) return *t >= 1 && *t <= 3600;
  return true;
}

asio::awaitable<ToolOutcome> RunTerminalCommandTool::execute(Json params, CancelFlag cancel) const {
  VQ_INFO(kTarget, "[RunTerminalCommandTool] Received parameters: {}", params.dump());
  if (!params.is_object()) co_return std::unexpected(ToolError{"Parameters must be an object"});
  if (!params.contains("command") || !params["command"].is_string())
    co_return std::unexpected(ToolError{"command must be a string"});
  const std::string command = params["command"].get<std::string>();
  // A key that is missing or not a JSON boolean reads as false, so the string "true" does not
  // switch anything on.
  auto flag = [&](const char* key) { return params.contains(key) && params[key].is_boolean() && params[key].get<bool>(); };
  const bool service = flag("is_service_start");
  bool background = flag("is_background");
  // `execute` does not recheck the range; it relies on `validate` having rejected values outside
  // 1-3600.
  const std::uint64_t timeout = vq_core::tools::u64_param(params, "timeout").value_or(30);
  // A service start always runs in the background, whatever `is_background` says.
  if (service) {
    VQ_INFO(kTarget, "[RunTerminalCommandTool] Service start detected - forcing background mode");
    background = true;
  }
  const std::string short_command = vq_core::utils::truncate_with_ellipsis(command, 50);

  // Without `cwd` the workspace itself is used, with no existence check.
  stdfs::path cwd = workspace_;
  if (params.contains("cwd") && params["cwd"].is_string()) {
    const stdfs::path given(params["cwd"].get<std::string>());
    // Judged by where it really leads: `..` on real parents, symlinks followed.
    cwd = vq_infra::fs::resolve_real(given.is_absolute() ? given : workspace_ / given);
    std::optional<std::string> problem;
    std::error_code ec;
    // The workspace is resolved the same way as the target, so a workspace reached through a
    // symlink still contains its own subfolders. Local mode skips confinement but still requires
    // the folder to exist. The error_code keeps `exists` from throwing, and a failed check reports
    // "Directory does not exist".
    if (!utils::is_local_mode() && !vq_infra::fs::is_within(vq_infra::fs::resolve_real(workspace_), cwd))
      problem = "Working directory outside workspace: " + cwd.string();
    else if (!stdfs::exists(cwd, ec))
      problem = "Directory does not exist: " + cwd.string();
    if (problem)
      co_return ToolResult::make_error("", *problem).with_display("[run_terminal_cmd] " + short_command +
                                                                 " - Invalid working directory");
  }
  // The shell wrapper receives the cwd text as well as the spawn options, so the directory reaches
  // it both ways.
  const ShellCommand shell = build_shell_command(command, cwd.string());
  std::vector<std::string> argv{shell.program};
  argv.insert(argv.end(), shell.args.begin(), shell.args.end());

  if (background) {
    proc::SpawnOptions options;
    options.argv = std::move(argv);
    options.cwd = cwd;
    // Nothing reads a background command's output: it goes to /dev/null
    // rather than into a pipe that would fill up or close under it.
    options.stdout_ = proc::Stdio::null();
    options.stderr_ = proc::Stdio::null();
    auto ex = co_await asio::this_coro::executor;
    // The child is spawned on the current executor, which is also where its keeper coroutine runs
    // below.
    auto child = proc::Child::spawn(ex, std::move(options));
    if (!child) co_return std::unexpected(ToolError{"Failed to spawn command"});
    const pid_t pid = child->pid();
    if (pid <= 0) co_return std::unexpected(ToolError{"Failed to get PID"});
    // The Child moves into a detached keeper, so this call returns right away while the process
    // runs on. Nothing here ever kills it.
    asio::co_spawn(ex, keep_until_exit(std::make_shared<proc::Child>(std::move(*child))), asio::detached);
    Json data = Json::object();
    data["status"] = "started_background";
    data["pid"] = pid;
    data["command"] = command;
    data["working_dir"] = utils::path_text(cwd);
    // The timeout is only reported back; no limit is applied to a background process.
    data["timeout"] = timeout;
    co_return ToolResult::make_success("", std::move(data))
        .with_display(fmt::format("[run_terminal_cmd/bg] {} (PID: {})", short_command, pid));
  }

  const auto start = std::chrono::steady_clock::now();
  // `stop` and `done` are shared_ptrs because the detached watcher may still be running after this
  // frame ends.
  auto stop = std::make_shared<std::stop_source>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Without a cancel flag there is no watcher, and only the timeout can end the run early.
  if (cancel) asio::co_spawn(co_await asio::this_coro::executor, watch_flag(cancel, stop, done), asio::detached);
  proc::RunOptions options;
  options.cwd = cwd;
  options.timeout = std::chrono::seconds(timeout);
  options.stop = stop->get_token();
  options.max_output_bytes = kMaxOutputBytes;
  auto out = co_await proc::run(std::move(argv), std::move(options));
  // Setting `done` after `run` returns is what lets the watcher loop exit.
  done->store(true);

  if (!out) {
    // Only a stop-token cancellation gets its own result; every other process error is reported as
    // "Failed to spawn command".
    if (out.error().kind == proc::ProcessError::Kind::Cancelled) {
      VQ_INFO(kTarget, "[RunTerminalCommandTool] Cancellation detected - killing process");
      const double elapsed = seconds_since(start);
      ToolResult r = ToolResult::make_error("", "");
      r.error.reset();  // a cancellation is told by its metadata, not an error text
      r.display_to_user = fmt::format("[run_terminal_cmd] Cancelled ({:.1f}s)", elapsed);
      r.metadata["cancelled"] = true;
      r.metadata["reason"] = "user_cancellation";
      r.execution_time = elapsed;
      co_return r;
    }
    co_return std::unexpected(ToolError{"Failed to spawn command"});
  }
  // A timed-out run reports the configured timeout as its execution time rather than the measured
  // one.
  if (out->timed_out) {
    auto r = ToolResult::make_error("", fmt::format("Command timed out after {} seconds", timeout))
                 .with_display("\u274C [run_terminal_cmd] " + command);
    r.execution_time = static_cast<double>(timeout);
    co_return r;
  }
  const std::string out_text = decode_lines(out->stdout_);
  const std::string err_text = decode_lines(out->stderr_);
  // A process without an exit code, such as one ended by a signal, counts as -1 and therefore as
  // failed.
  const int code = out->status.code.value_or(-1);
  const bool ok = code == 0 && !command_not_found(out_text, err_text);
  Json data = Json::object();
  data["status"] = "completed";
  data["command"] = command;
  data["stdout"] = out_text;
  data["stderr"] = err_text;
  data["return_code"] = code;
  // The true sizes when the kept output was cut in the middle.
  if (out->stdout_.truncated()) data["stdout_total_bytes"] = out->stdout_.total_bytes;
  if (out->stderr_.truncated()) data["stderr_total_bytes"] = out->stderr_.total_bytes;
  // A failed run still carries the full stdout/stderr data in `result`, next to its error text.
  ToolResult r = ok ? ToolResult::make_success("", std::move(data))
                    : ToolResult::make_error("", fmt::format("Command failed with return code {}", code));
  if (!ok) r.result = std::move(data);
  // The display shows the full command, unlike the background and error paths, which use the
  // 50-character short form.
  r.display_to_user = std::string(ok ? "\u2705" : "\u274C") + " [run_terminal_cmd] " + command;
  r.execution_time = seconds_since(start);
  co_return r;
}

}  // namespace vq_tools::command
