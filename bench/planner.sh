#!/usr/bin/env bash
# The planner's benchmarks in one run: fails when the display extractor plus
# the decision parser read a long answer slower than 100 MB/s, or when prompt
# assembly grows more than 12x from 1,000 to 10,000 history items.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release planner_bench >/dev/null
out=$(RUST_LOG=warn build/release/bench/planner_bench --benchmark_format=json 2>/dev/null)
node -e '
  const runs = JSON.parse(process.argv[1]).benchmarks;
  const extract = runs.find((b) => b.name.startsWith("BM_DisplayExtractorAndParser"));
  console.log(`display extractor + parser: ${extract.extract_parse_MBps.toFixed(0)} MB/s of answer text`);
  console.log(`stream parser alone:        ${extract.stream_parser_MBps.toFixed(0)} MB/s of event stream`);
  console.log(`time ratio (extractor + parser / stream parser, same answer): ${extract.time_ratio_to_stream_parser.toFixed(2)}`);
  const t = (n) => runs.find((b) => b.name.split("/")[0] === "BM_PromptAssembly" && b.name.split("/")[1] === `${n}`).real_time;
  for (const n of [100, 1000, 10000]) console.log(`prompt assembly, ${n} items: ${t(n).toFixed(2)} ms`);
  // Taken from alternating rounds of both sizes in one benchmark, so a
  // change of machine load between the sizes does not show as growth.
  const growth = runs.find((b) => b.name.startsWith("BM_PromptAssemblyGrowth")).growth_10k_over_1k;
  console.log(`growth 1k -> 10k: ${growth.toFixed(1)}x (median of alternating rounds)`);
  process.exit(extract.extract_parse_MBps >= 100 && growth <= 12 ? 0 : 1);
' "$out"
