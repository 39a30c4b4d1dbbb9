// The agent tools against the programs they stand in for, on data made at
// run time, in one run:
//   grep_search over a tree of 100,000 files vs raw `rg` given the same pattern
//   and arguments (limit 1.2x), and read_file of a line range near the end of a 100 MB file
//   vs `sed -n 'A,Bp'` on the same file (limit 2x).
// Each side's best iteration is compared; the program exits 1 when a limit is
// broken. VQ_BENCH_DIR picks where the data goes (default: the temp folder).
#include <benchmark/benchmark.h>

#include "infra/process/run.h"
#include "tools/file/read.h"
#include "tools/search/grep.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using vq_core::tools::Json;

constexpr int kFiles = 100'000;
constexpr int kBigLines = 1'000'000;  // 100-byte lines: 100 MB
constexpr const char* kPattern = "needle_marker";

stdfs::path g_root;
std::map<std::string, double> g_best;  // benchmark -> best seconds

template <class T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

void make_data() {
  const char* dir = std::getenv("VQ_BENCH_DIR");
  g_root = stdfs::path(dir ? dir : stdfs::temp_directory_path().string()) / ("vq_tools_bench_" + std::to_string(::getpid()));
  stdfs::remove_all(g_root);
  const stdfs::path tree = g_root / "tree";
  for (int i = 0; i < kFiles; ++i) {
    const stdfs::path folder = tree / fmt::format("pkg{:03}", i / 100);
    if (i % 100 == 0) stdfs::create_directories(folder);
    std::ofstream out(folder / fmt::format("module_{}.py", i));
    out << "import os\n\ndef handler_" << i << "(request):\n    value = request.get('key')\n";
    if (i % 100 == 7) out << "    # " << kPattern << " for " << i << "\n";
    out << "    return value\n\nclass Widget" << i << ":\n    pass\n";
  }
  std::ofstream big(g_root / "big.txt");
  std::string line(99, 'x');
  for (int i = 0; i < kBigLines; ++i) {
    const std::string head = std::to_string(i + 1);
    big << head << line.substr(head.size()) << '\n';
  }
}

void record(const std::string& name, std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  auto it = g_best.find(name);
  if (it == g_best.end() || s < it->second) g_best[name] = s;
}

template <class F>
void timed(benchmark::State& state, const std::string& name, F body) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    record(name, std::chrono::steady_clock::now() - start);
  }
}

void run_program(std::vector<std::string> argv, const stdfs::path& cwd) {
  vq_infra::process::RunOptions options;
  options.cwd = cwd;
  options.max_output_bytes = 1 << 20;  // read all of it, keep a little
  auto out = run_sync(vq_infra::process::run(std::move(argv), std::move(options)));
  if (!out) throw std::runtime_error(out.error().message);
}

void BM_RawRipgrep(benchmark::State& state) {
  timed(state, "rg", [] {
    // The same search the tool asks of rg: its overhead is what is measured.
    auto argv = vq_tools::search::grep_arguments({.query = kPattern});
    argv.insert(argv.begin(), "rg");
    run_program(std::move(argv), g_root / "tree");
  });
}

void BM_GrepSearchTool(benchmark::State& state) {
  auto tool = std::make_shared<vq_tools::search::GrepSearchTool>(stdfs::canonical(g_root / "tree"), 0.1);
  timed(state, "grep_search", [&] {
    auto r = run_sync(tool->execute(Json{{"query", kPattern}}, nullptr));
    if (!r || !r->success) throw std::runtime_error("grep_search failed");
    benchmark::DoNotOptimize(r);
  });
}

constexpr int kFirst = kBigLines - 200, kLast = kBigLines - 100;

void BM_SedRange(benchmark::State& state) {
  timed(state, "sed", [] {
    run_program({"sed", "-n", fmt::format("{},{}p", kFirst, kLast), (g_root / "big.txt").string()}, g_root);
  });
}

void BM_ReadFileRange(benchmark::State& state) {
  auto tool = std::make_shared<vq_tools::file::ReadFileTool>(g_root, std::vector<std::string>{}, 0.1);
  timed(state, "read_file", [&] {
    auto r = run_sync(tool->execute(
        Json{{"target_file", "big.txt"}, {"should_read_entire_file", false}, {"start_line", kFirst}, {"end_line", kLast}},
        nullptr));
    if (!r || !r->success) throw std::runtime_error("read_file failed");
    benchmark::DoNotOptimize(r);
  });
}

BENCHMARK(BM_RawRipgrep)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepSearchTool)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SedRange)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFileRange)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

bool check(const char* what, const std::string& tool, const std::string& program, double limit) {
  const double ratio = g_best.at(tool) / g_best.at(program);
  const bool ok = ratio <= limit;
  std::printf("%s: %s %.1f ms, %s %.1f ms, ratio %.2f (limit %.1f) %s\n", what, tool.c_str(), g_best.at(tool) * 1e3,
              program.c_str(), g_best.at(program) * 1e3, ratio, limit, ok ? "ok" : "TOO SLOW");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  make_data();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool ok = true;
  if (g_best.contains("grep_search") && g_best.contains("rg"))
    ok &= check("grep_search vs rg", "grep_search", "rg", 1.2);
  if (g_best.contains("read_file") && g_best.contains("sed"))
    ok &= check("read_file range vs sed", "read_file", "sed", 2.0);
  stdfs::remove_all(g_root);
  return ok ? 0 : 1;
}
