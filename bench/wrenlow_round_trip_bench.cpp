// One scripted Claude Code turn, driven through the client and directly, in
// one run: the difference is what the client adds over the program's own
// time. Both sides do the same turn: the same program with the same command
// line and environment (built by the client's own command builder), the
// initialize request, the prompt, every line read until the result, which
// must be a success, then the process group killed and reaped. Each side
// runs one untimed turn first, so neither pays the first start's disk reads.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../tests/wrenlow/scripted_api.h"
#include "infra/json/json.h"
#include "wrenlow/client.h"
#include "wrenlow/command.h"

// Read by direct_turn to copy this process's environment into the child.
extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace wrenlow;

// canonical resolves the running executable's real path. The first parent_path drops the file
// name, and the next three climb bench, <kind> and build: /r/build/release/bench/x gives /r.
std::filesystem::path claude_bin() {
  // The program lives in build/<kind>/bench/; the repository is three up.
  auto repo = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path().parent_path();
  return repo / "tests/node_modules/.bin/claude";
}

struct Env {
  wrenlow_test::ScriptedApi api;
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("vq-bench-" + std::to_string(::getpid()));
  ClaudeCodeOptions options;
  Env() {
    for (auto d : {"home", "tmp", "work"}) std::filesystem::create_directories(root / d);
    options.cwd = root / "work";
    options.env = {{"ANTHROPIC_BASE_URL", api.base_url()}, {"ANTHROPIC_API_KEY", "bench"},
                   {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"DISABLE_TELEMETRY", "1"},
                   {"DISABLE_AUTOUPDATER", "1"}, {"CLAUDE_CODE_MAX_RETRIES", "1"},
                   {"HOME", (root / "home").string()}, {"TMPDIR", (root / "tmp").string()}};
    // The bench's own process: the client finds the program through PATH.
    const std::string path = claude_bin().parent_path().string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }
  // Removes the temporary folders when the benchmark's Env goes away.
  ~Env() { std::filesystem::remove_all(root); }
};

// --- through the client ---

// True when the turn ended with a successful result.
bool client_turn(const ClaudeCodeOptions& options) {
  // Each turn gets its own io_context. succeeded turns true only if a ResultMessage without
  // is_error arrives, so a failed connect or a stream with no result returns false. run() returns
  // once the detached coroutine has finished.
  asio::io_context io;
  bool succeeded = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ClaudeClient client(options, io.get_executor());
        if (!co_await client.connect("hello")) co_return;
        auto stream = co_await client.receive_response();
        while (auto item = co_await stream.next()) {
          // An item that holds no message (an error) ends reading. The turn still disconnects.
          if (!*item) break;
          // If several results arrive, the last one decides success.
          if (auto* result = std::get_if<ResultMessage>(&**item)) succeeded = !result->is_error;
        }
        co_await client.disconnect();
      },
      asio::detached);
  io.run();
  return succeeded;
}

// One untimed turn runs before the loop. Any failed turn stops the benchmark with an error.
void BM_ClientTurn(benchmark::State& state) {
  Env env;
  if (!client_turn(env.options)) return state.SkipWithError("the warm-up turn did not succeed");
  for (auto _ : state) {
    if (!client_turn(env.options)) return state.SkipWithError("a turn did not succeed");
  }
}

// --- directly ---

// Reads whole lines from a pipe.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // Returns a buffered line before reading more, so a single read that brings in several lines
  // serves them one call at a time. Returns nullopt on end of file or a read error, and text after
  // the last newline is then never returned.
  std::optional<std::string> next() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// Loops over short writes. On a write error the rest of the line is silently dropped.
void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Builds the child's environment from this process's environment, with command.env laid on top. An
// empty value removes the variable instead of setting it empty. The map orders the entries by
// name.
bool direct_turn(const ProcessCommand& command) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : command.env) {
    if (value.empty()) vars.erase(name);
    else vars[name] = value;
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv[0] is the program's path. posix_spawn, unlike posix_spawnp, does no PATH lookup, so it
  // needs a real path.
  std::vector<std::string> args{command.program.string()};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. dup2 onto descriptors 0 and 1 gives
  // the child copies without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child's stderr goes to /dev/null, so nothing it prints there needs draining.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child the leader of a new group whose id is its pid, which is what
  // lets kill(-pid) reach every process it starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  bool succeeded = false;
  if (rc == 0) {
    using vq_infra::json::Json;
    Lines lines(out[0]);
    // Waits for the first control_response and skips every other line, including ones that do not
    // parse as JSON. End of output before that leaves the turn failed.
    write_line(in[1], R"({"type":"control_request","request_id":"req_1","request":{"type":"initialize","subtype":"initialize"}})");
    bool initialized = false;
    while (auto line = lines.next()) {
      auto value = vq_infra::json::parse(*line);
      if (value && value->value("type", "") == "control_response") {
        initialized = true;
        break;
      }
    }
    if (initialized) {
      // The prompt is only sent once initialize has been answered.
      write_line(in[1], R"({"type":"user","message":{"role":"user","content":"hello"},"parent_tool_use_id":null,"session_id":"default"})");
      while (auto line = lines.next()) {
        auto value = vq_infra::json::parse(*line);
        if (value && value->value("type", "") == "result") {
          // is_error defaults to true, so a result without the field counts as a failure.
          succeeded = !value->value("is_error", true);
          break;
        }
      }
    }
    ::kill(-pid, SIGKILL);
    // Reaps the group leader, retrying when a signal interrupts the wait, so no finished child is
    // left behind between turns.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(in[1]);
  ::close(out[0]);
  return succeeded;
}

// The command comes from the client's own builder with the program's explicit path, so both sides
// start the same command line and environment.
void BM_DirectTurn(benchmark::State& state) {
  Env env;
  const auto command = transport::subprocess::build_command(env.options, claude_bin());
  if (!direct_turn(command)) return state.SkipWithError("the warm-up turn did not succeed");
  for (auto _ : state) {
    if (!direct_turn(command)) return state.SkipWithError("a turn did not succeed");
  }
}

// Five timed turns per side, measured in wall-clock time since most of a turn is spent waiting on
// the child process.
BENCHMARK(BM_ClientTurn)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DirectTurn)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
