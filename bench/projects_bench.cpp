// Project file work against the command-line tools that do the same, on data
// generated at start (20,000 files of a few hundred bytes each):
//   - template extraction (unpack into a temporary folder beside the project,
//     move into the project) against `unzip -q` of the same archive; target
//     within 1.3x;
//   - cross-project copy of a 20,000-file folder against `cp -r`; target within 1.5x.
//
//   bash scripts/build.sh release projects_bench && build/release/bench/projects_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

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

void BM_TemplateExtract_Unzip(benchmark::State& state) {
  const Data& d = data();
  const fs::path out = d.root / "base" / "unzipped";
  for (auto _ : state) {
    shell("unzip -q '" + d.archive.string() + "' -d '" + out.string() + "'");
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

void BM_TemplateExtract_Server(benchmark::State& state) {
  const Data& d = data();
  const fs::path project = d.root / "base" / "project";
  const fs::path archive = d.root / "base" / "temp_template.zip";
  for (auto _ : state) {
    state.PauseTiming();
    fs::create_directories(project);
    fs::copy_file(d.archive, archive, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    auto done = svc::unpack_template(archive, project, false);
    if (!done) state.SkipWithError(done.error().c_str());
    state.PauseTiming();
    fs::remove_all(project);
    state.ResumeTiming();
  }
}

void BM_Copy_CpR(benchmark::State& state) {
  const Data& d = data();
  const fs::path out = d.root / "base" / "cp-copy";
  for (auto _ : state) {
    shell("cp -r '" + d.tree.string() + "' '" + out.string() + "'");
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

void BM_Copy_Server(benchmark::State& state) {
  const Data& d = data();
  const fs::path out = d.root / "base" / "server-copy";
  svc::CrossProjectOrder order{d.root / "base", d.tree.string(), out.string(), false, false, "bench"};
  for (auto _ : state) {
    auto done = svc::copy_or_move(order);
    if (!done) state.SkipWithError(done.error().message.c_str());
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_TemplateExtract_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TemplateExtract_Server)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Copy_CpR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Copy_Server)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
