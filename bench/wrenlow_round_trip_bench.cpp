// One scripted Claude Code turn, driven through the client and by a minimal
// Node.js script that writes and reads the same JSON lines, in one run: the
// difference is what the client adds over the program's own time.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../tests/wrenlow/scripted_api.h"
#include "wrenlow/client.h"

namespace {

namespace asio = boost::asio;
using namespace wrenlow;

std::filesystem::path claude_bin() {
  // The program lives in build/<kind>/bench/; the repository is three up.
  auto repo = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path().parent_path();
  return repo / "tests/node_modules/.bin/claude";
}

struct Env {
  wrenlow_test::ScriptedApi api;
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("vq-bench-" + std::to_string(::getpid()));
  Env() {
    for (auto d : {"home", "tmp", "work"}) std::filesystem::create_directories(root / d);
  }
  ~Env() { std::filesystem::remove_all(root); }
  std::map<std::string, std::string> vars() const {
    return {{"ANTHROPIC_BASE_URL", api.base_url()}, {"ANTHROPIC_API_KEY", "bench"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"DISABLE_TELEMETRY", "1"},
            {"DISABLE_AUTOUPDATER", "1"}, {"CLAUDE_CODE_MAX_RETRIES", "1"},
            {"HOME", (root / "home").string()}, {"TMPDIR", (root / "tmp").string()}};
  }
};

void BM_ClientTurn(benchmark::State& state) {
  Env env;
  ClaudeCodeOptions options;
  options.cwd = env.root / "work";
  options.env = env.vars();
  auto path = std::string(claude_bin().parent_path()) + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);  // the bench's own process, so discovery finds the program
  for (auto _ : state) {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      ClaudeClient client(options, io.get_executor());
      co_await client.connect("hello");
      auto stream = co_await client.receive_response();
      while (co_await stream.next()) {}
      co_await client.disconnect();
    }, asio::detached);
    io.run();
  }
}

void BM_NodeTurn(benchmark::State& state) {
  Env env;
  auto script = env.root / "turn.mjs";
  std::ofstream(script) << R"(import { spawn } from 'node:child_process';
const p = spawn(process.argv[2], ['--output-format','stream-json','--verbose','--input-format','stream-json','--system-prompt','','--permission-mode','default','--setting-sources',''], { cwd: process.argv[3], stdio: ['pipe','pipe','pipe'] });
p.stdin.write(JSON.stringify({type:'user',message:{role:'user',content:'hello'},parent_tool_use_id:null,session_id:'default'}) + '\n');
let buf = '';
p.stdout.on('data', (d) => { buf += d; let i; while ((i = buf.indexOf('\n')) >= 0) { const line = buf.slice(0, i); buf = buf.slice(i + 1); if (JSON.parse(line).type === 'result') { p.kill('SIGKILL'); } } });
p.on('exit', () => process.exit(0));
)";
  std::string command;
  for (const auto& [k, v] : env.vars()) command += k + "='" + v + "' ";
  command += "node " + script.string() + " " + claude_bin().string() + " " + (env.root / "work").string();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("node run failed");
  }
}

BENCHMARK(BM_ClientTurn)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_NodeTurn)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
