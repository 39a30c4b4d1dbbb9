#!/usr/bin/env bash
# Resident memory of the server before, at the peak of and after a run of
# large requests (file saves of BENCH_MIB MiB, 20 by default): after them it should be back near where
# it started, not at the peak.
# Usage: bench/memory_return.sh [server-binary]  (default: the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/src/vq-server}
[ -x "$bin" ] || bash scripts/build.sh release vq-server
rounds=${BENCH_ROUNDS:-5}
mib=${BENCH_MIB:-20}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/projects/proj"
port=$(free_port)
root=$PWD
(cd "$work" && exec env HOME="$work" CONFIG_FILE="$root/chat_ai/config/server.yaml" RUST_LOG=error \
  CODING_PROJECTS_BASE_PATH="$work/projects" ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0 \
  "$root/$bin" --host 127.0.0.1 --port "$port" >/dev/null 2>&1) &
pid=$!
for _ in $(seq 300); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done

rss() { awk -v f="$2" '$1 == f ":" {print $2}' "/proc/$1/status"; }
save() {
  curl -sf -o /dev/null -X POST -H 'content-type: application/json' -H 'x-project-dir-name: proj' \
    --data-binary "@$1" "http://127.0.0.1:$port/api/coding/projects/p1/file-content?file_path=big.txt"
}
python3 -c 'import json,sys; json.dump({"file_content": "x"}, open(sys.argv[1], "w"))' "$work/small.json"
python3 -c 'import json,sys; json.dump({"file_content": "y" * (int(sys.argv[2]) << 20)}, open(sys.argv[1], "w"))' "$work/large.json" "$mib"
for _ in 1 2 3; do save "$work/small.json"; done
sleep 0.5
baseline=$(rss "$pid" VmRSS)
for _ in $(seq "$rounds"); do save "$work/large.json"; done
peak=$(rss "$pid" VmHWM)
sleep 1
after=$(rss "$pid" VmRSS)
echo "RSS baseline: $baseline kB"
echo "RSS peak:     $peak kB"
echo "RSS after:    $after kB ($(( (after - baseline) * 100 / (peak - baseline) ))% of the growth kept)"
