#!/usr/bin/env bash
# Content search through POST .../unified-search-v2 (ripgrep back end) against
# raw `rg --json` with the same pattern and arguments, on a generated tree of
# 100,000 files, in one run. Passes when the endpoint takes at most 1.3 times
# as long as ripgrep alone (medians of several rounds).
#   bench/search_bench.sh [server binary]   (default: build/release/src/vq-server)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-${VQ_SERVER_BIN:-build/release/src/vq-server}}
files=${BENCH_FILES:-100000}
rounds=${BENCH_ROUNDS:-5}
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT

echo "generating $files files..."
python3 - "$work/tree" "$files" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
words = ["alpha", "beta", "gamma", "delta", "omega", "value", "return", "index", "buffer", "stream"]
for i in range(n):
    d = os.path.join(root, f"d{i // 100:04d}")
    os.makedirs(d, exist_ok=True)
    lines = [" ".join(rnd.choice(words) for _ in range(8)) for _ in range(12)]
    if i % 10 == 0:
        lines[rnd.randrange(12)] += " needleword"
    with open(os.path.join(d, f"f{i}.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
PY

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home"
HOME="$work/home" CONFIG_FILE="$PWD/chat_ai/config/server.yaml" CODING_PROJECTS_BASE_PATH="$work" \
  ASAN_OPTIONS=detect_leaks=0 RUST_LOG=warn "$bin" --host 127.0.0.1 --port "$port" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 300); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done

excl=()
for n in node_modules .git __pycache__ .pytest_cache .vscode .idea .next dist build target; do excl+=(-g "!$n/"); done
raw() { (cd "$work/tree" && rg --json --line-number --column --no-require-git -i -C 2 --fixed-strings --regexp needleword "${excl[@]}" >/dev/null); }
endpoint() {
  curl -sf -o "$work/answer.json" -H 'content-type: application/json' -H 'X-Project-Dir-Name: tree' \
    -d '{"query":"needleword","searchTypes":["content"],"maxResults":1000000000}' \
    "http://127.0.0.1:$port/api/coding/projects/bench/unified-search-v2"
}
now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

raw; endpoint  # warm the page cache
: >"$work/raw.t"; : >"$work/ep.t"
for _ in $(seq "$rounds"); do
  t0=$(now); raw; t1=$(now); endpoint; t2=$(now)
  echo "$t1 - $t0" | bc -l >>"$work/raw.t"
  echo "$t2 - $t1" | bc -l >>"$work/ep.t"
done
matches=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["stats"]["contentMatches"])' "$work/answer.json")
r=$(median <"$work/raw.t"); e=$(median <"$work/ep.t")
ratio=$(echo "$e / $r" | bc -l)
printf 'files=%s matches=%s rg=%.3fs endpoint=%.3fs ratio=%.2f (limit 1.30)\n' "$files" "$matches" "$r" "$e" "$ratio"
[ "$(echo "$ratio <= 1.3" | bc -l)" = 1 ]
