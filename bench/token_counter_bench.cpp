// Token counting throughput of the cl100k_base counter on a mixed corpus
// (a JSON array of texts, VQ_TOKEN_CORPUS; bench/token_counter.sh runs this
// side by side with the tiktoken npm package and compares).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/conversation/token_counter.h"

namespace {

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = [] {
    const char* path = std::getenv("VQ_TOKEN_CORPUS");
    std::ifstream in(path ? path : "tests/core/conversation/fixtures/token_corpus.json");
    return nlohmann::json::parse(in).get<std::vector<std::string>>();
  }();
  return texts;
}

void BM_CountTokens(benchmark::State& state) {
  const auto& encoder = vq_core::conversation::token_counter::encoder();
  std::size_t bytes = 0;
  for (const auto& text : corpus()) bytes += text.size();
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (const auto& text : corpus()) tokens += encoder.count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_CountTokens)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
