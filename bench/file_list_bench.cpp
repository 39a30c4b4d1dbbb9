// The in-memory half of the file list answer for 100,000 nodes, without the
// walk or the network: taking the nodes in (each gets its sort key as it
// comes, while the listing program still runs), then what is left once it
// ends: ordering them and writing them as JSON.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "server/services/files/tree.h"

namespace {

namespace svc = vq_server::services::files;

svc::LazyNodes listing() {
  svc::LazyNodes nodes;
  for (int a = 0; a < 40; ++a)
    for (int b = 0; b < 25; ++b)
      for (int c = 0; c < 100; ++c) {
        const std::string name = fmt::format("File{:03}.ts", c);
        nodes.add(fmt::format("Mod{:02}/pkg_{:02}/{}", a, b, name), name, false, std::nullopt, std::nullopt);
      }
  return nodes;
}

void BM_TakeFileListNodes(benchmark::State& state) {
  for (auto _ : state) {
    svc::LazyNodes nodes = listing();
    benchmark::DoNotOptimize(nodes);
  }
}
BENCHMARK(BM_TakeFileListNodes)->Unit(benchmark::kMillisecond);

void BM_SortFileList(benchmark::State& state) {
  const svc::LazyNodes nodes = listing();
  for (auto _ : state) {
    svc::LazyNodes copy = nodes;
    copy.sort();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SortFileList)->Unit(benchmark::kMillisecond);

// Written in answer order, which visits the rows and texts out of listing order.
void BM_WriteFileListJson(benchmark::State& state) {
  svc::LazyNodes nodes = listing();
  nodes.sort();
  for (auto _ : state) {
    std::string out;
    nodes.append_json(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteFileListJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
