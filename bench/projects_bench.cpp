// Project file work against the command-line tools that do the same, on data
// generated at start (20,000 files of a few hundred bytes each):
//   - template extraction (unpack into a temporary folder beside the project,
//     move into the project) against `unzip -q` of the same archive; target
//     within 1.3x;
//   - cross-project copy of a 20,000-file folder against `cp -r`; target within 1.5x.
//
// Each round times the tool and the server's code back to back, the one
// going first alternating between rounds, so a change in the machine's load
// falls on both; the figure is the median of the rounds' ratios, printed with
// their spread. Exits non-zero when a median misses its target.
//
//   bash scripts/build.sh release projects_bench && build/release/bench/projects_bench
//   VQ_BENCH_ROUNDS=N sets the rounds of each comparison (default 15).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/log/log.h"
#include "server/services/projects/cross_project.h"
#include "server/services/projects/templates.h"

namespace {

namespace fs = std::filesystem;
namespace svc = vq_server::services::projects;

constexpr int kFiles = 20'000;
constexpr int kFilesPerFolder = 200;

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct Data {
  fs::path root;
  fs::path tree;     // base/tree: the folder copied
  fs::path archive;  // the same tree as a ZIP archive
  Data() {
    root = fs::temp_directory_path() / ("vq-projects-bench-" + std::to_string(::getpid()));
    tree = root / "base" / "tree";
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = tree / ("pkg" + std::to_string(i / kFilesPerFolder)) / ("file" + std::to_string(i) + ".ts");
      if (i % kFilesPerFolder == 0) fs::create_directories(file.parent_path());
      std::ofstream(file) << "export const value" << i << " = " << std::string(300, 'x') << ";\n";
    }
    archive = root / "template.zip";
    shell("cd '" + tree.string() + "' && zip -q -r '" + archive.string() + "' .");
  }
  ~Data() { fs::remove_all(root); }
};

Data& data() {
  static Data d;
  return d;
}

int rounds() {
  const char* value = std::getenv("VQ_BENCH_ROUNDS");
  const int n = value ? std::atoi(value) : 0;
  return n > 0 ? n : 15;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Comparison {
  std::string label;
  std::string reference;
  double bound;
  std::vector<double> reference_ms, server_ms, ratios;
};

std::map<std::string, Comparison>& comparisons() {
  static std::map<std::string, Comparison> all;
  return all;
}

double millis_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One untimed round first, so both sides meet the data already in the page
// cache; `prepare` runs untimed before either side, `clean` after each.
void compare(benchmark::State& state, Comparison& c, const std::function<void()>& reference,
             const std::function<void()>& server, const std::function<void()>& prepare,
             const std::function<void()>& clean) {
  prepare();
  reference();
  clean();
  prepare();
  server();
  clean();
  int round = 0;
  for (auto _ : state) {
    double ref = 0, own = 0;
    for (int side = 0; side < 2; ++side) {
      prepare();
      if ((side == 0) == (round % 2 == 0)) {
        ref = millis_of(reference);
      } else {
        own = millis_of(server);
      }
      clean();
    }
    ++round;
    state.SetIterationTime(own / 1000);
    c.reference_ms.push_back(ref);
    c.server_ms.push_back(own);
    c.ratios.push_back(own / ref);
  }
  state.counters[c.reference + "_ms"] = median(c.reference_ms);
  state.counters["server_ms"] = median(c.server_ms);
  state.counters["ratio"] = median(c.ratios);
}

void BM_TemplateExtract(benchmark::State& state) {
  const Data& d = data();
  const fs::path unzipped = d.root / "base" / "unzipped";
  const fs::path project = d.root / "base" / "project";
  const fs::path archive = d.root / "base" / "temp_template.zip";
  Comparison& c = comparisons()["extract"] = {"template extraction / unzip -q", "unzip", 1.3, {}, {}, {}};
  auto reference = [&] { shell("unzip -q '" + d.archive.string() + "' -d '" + unzipped.string() + "'"); };
  auto server = [&] {
    auto done = svc::unpack_template(archive, project, false);
    if (!done) throw std::runtime_error(done.error());
  };
  auto prepare = [&] {
    fs::create_directories(project);
    fs::copy_file(d.archive, archive, fs::copy_options::overwrite_existing);
  };
  auto clean = [&] {
    fs::remove_all(unzipped);
    fs::remove_all(project);
  };
  compare(state, c, reference, server, prepare, clean);
}

void BM_Copy(benchmark::State& state) {
  const Data& d = data();
  const fs::path copied = d.root / "base" / "cp-copy";
  const fs::path out = d.root / "base" / "server-copy";
  Comparison& c = comparisons()["copy"] = {"folder copy / cp -r", "cp", 1.5, {}, {}, {}};
  const svc::CrossProjectOrder order{d.root / "base", d.tree.string(), out.string(), false, false, "bench"};
  auto reference = [&] { shell("cp -r '" + d.tree.string() + "' '" + copied.string() + "'"); };
  auto server = [&] {
    auto done = svc::copy_or_move(order);
    if (!done) throw std::runtime_error(done.error().message);
  };
  auto clean = [&] {
    fs::remove_all(copied);
    fs::remove_all(out);
  };
  compare(state, c, reference, server, [] {}, clean);
}

BENCHMARK(BM_TemplateExtract)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(rounds());
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(rounds());

}  // namespace

int main(int argc, char** argv) {
  (void)vq_infra::log::init({.level = vq_infra::log::Level::Warn, .console_only = true});
  benchmark::Initialize(&argc, argv);
  data();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool ok = true;
  for (const auto& [key, c] : comparisons()) {
    if (c.ratios.empty()) continue;
    const double ratio = median(c.ratios);
    const auto [low, high] = std::minmax_element(c.ratios.begin(), c.ratios.end());
    const bool met = ratio <= c.bound;
    ok &= met;
    fmt::print("{:<34} median {:.3f}x (rounds {:.3f}-{:.3f}, {} of {} within) bound {:.1f}x  {}   "
               "[server {:.0f} ms, {} {:.0f} ms]\n",
               c.label, ratio, *low, *high, std::count_if(c.ratios.begin(), c.ratios.end(),
                                                          [&](double r) { return r <= c.bound; }),
               c.ratios.size(), c.bound, met ? "ok" : "SLOW", median(c.server_ms), c.reference,
               median(c.reference_ms));
  }
  return ok ? 0 : 1;
}
