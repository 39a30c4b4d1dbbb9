#!/usr/bin/env bash
# Token counting throughput: our cl100k_base counter and the tiktoken npm
# package on the same mixed corpus, in one run. Fails when the token counts
# differ or when ours is slower.
#   bash bench/token_counter.sh [corpus.json]
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=${1:-}
if [ -z "$corpus" ]; then
  # The fixture corpus (prose, code, CJK, emoji, whitespace, digits, special
  # tokens) repeated to about 2 MB, plus generated source code.
  corpus=$(mktemp --suffix=.json)
  trap 'rm -f "$corpus"' EXIT
  node -e '
    const fs = require("fs");
    const base = JSON.parse(fs.readFileSync("tests/core/conversation/fixtures/token_corpus.json", "utf8"));
    const texts = [];
    let size = 0;
    for (let i = 0; size < 2e6; i++) {
      const t = base[i % base.length] + " " + i + "\n" +
        `function f${i}(a, b) {\n  return a * ${i} + b; // step ${i}\n}\n`;
      texts.push(t);
      size += Buffer.byteLength(t);
    }
    fs.writeFileSync(process.argv[1], JSON.stringify(texts));
  ' "$corpus"
fi
bash scripts/build.sh release token_counter_bench >/dev/null
ours=$(VQ_TOKEN_CORPUS="$corpus" build/release/bench/token_counter_bench \
  --benchmark_format=json --benchmark_min_time=2 2>/dev/null)
theirs=$(node bench/tiktoken_count.mjs "$corpus")
node -e '
  const ours = JSON.parse(process.argv[1]).benchmarks[0];
  const theirs = JSON.parse(process.argv[2]);
  const mb = (x) => (x / 1e6).toFixed(1) + " MB/s";
  console.log(`vq token counter : ${mb(ours.bytes_per_second)}  tokens=${ours.tokens}`);
  console.log(`tiktoken (npm)   : ${mb(theirs.bytes_per_second)}  tokens=${theirs.tokens}`);
  console.log(`speed-up         : ${(ours.bytes_per_second / theirs.bytes_per_second).toFixed(2)}x`);
  if (ours.tokens !== theirs.tokens) { console.error("token counts differ"); process.exit(1); }
  if (ours.bytes_per_second < theirs.bytes_per_second) { console.error("slower than tiktoken"); process.exit(1); }
' "$ours" "$theirs"
