#!/usr/bin/env bash
# The message window on 1,000 and 10,000 items: fails when the first call
# grows faster than linearly (allowing 25% noise) or when a repeat call on an
# unchanged history is less than 5x faster than the first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release conversation_window_bench >/dev/null
out=$(RUST_LOG=warn build/release/bench/conversation_window_bench --benchmark_format=json 2>/dev/null)
node -e '
  const runs = JSON.parse(process.argv[1]).benchmarks;
  const t = (name, n) => runs.find((b) => b.name === `${name}/${n}`).real_time;
  for (const n of [1000, 10000])
    console.log(`${n} items: first ${t("BM_GetMessagesFirstCall", n).toFixed(2)} ms, repeat ${t("BM_GetMessagesRepeatCall", n).toFixed(2)} ms`);
  const growth = t("BM_GetMessagesFirstCall", 10000) / t("BM_GetMessagesFirstCall", 1000);
  console.log(`growth 1k -> 10k: ${growth.toFixed(1)}x`);
  let ok = growth <= 12.5;
  for (const n of [1000, 10000]) {
    const speedup = t("BM_GetMessagesFirstCall", n) / t("BM_GetMessagesRepeatCall", n);
    console.log(`repeat speed-up at ${n}: ${speedup.toFixed(1)}x`);
    ok = ok && speedup >= 5;
  }
  process.exit(ok ? 0 : 1);
' "$out"
