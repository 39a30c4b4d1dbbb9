#!/usr/bin/env bash
# GET /health throughput of the server against a minimal Node.js http server
# answering the same body, measured with wrk in the same run.
# Usage: bench/health.sh [server-binary]  (default: the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/src/vq-server}
[ -x "$bin" ] || bash scripts/build.sh release vq-server
duration=${BENCH_SECONDS:-10}
threads=${BENCH_THREADS:-4}
connections=${BENCH_CONNECTIONS:-64}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

wait_up() { for _ in $(seq 100); do curl -sf "http://127.0.0.1:$1/health" >/dev/null && return 0; sleep 0.1; done; echo "no answer on $1" >&2; exit 1; }
rps() { wrk -t"$threads" -c"$connections" -d"${duration}s" "http://127.0.0.1:$1/health" | awk '/Requests\/sec/ {print $2}'; }

ours=$(free_port)
root=$PWD
(cd "$work" && HOME="$work" CONFIG_FILE="$root/chat_ai/config/server.yaml" RUST_LOG=error \
  "$root/$bin" --host 127.0.0.1 --port "$ours" >/dev/null 2>&1) &
pids+=($!)
node_port=$(free_port)
node -e '
  const http = require("http");
  http.createServer((req, res) => {
    res.writeHead(200, {"content-type": "application/json"});
    res.end("{\"status\":\"ok\"}");
  }).listen(Number(process.argv[1]), "127.0.0.1");' "$node_port" &
pids+=($!)
wait_up "$ours"; wait_up "$node_port"

server_rps=$(rps "$ours")
node_rps=$(rps "$node_port")
echo "vq-server  GET /health: $server_rps requests/s"
echo "node http  GET /health: $node_rps requests/s"
awk -v a="$server_rps" -v b="$node_rps" 'BEGIN { printf "ratio (vq-server / node): %.2f\n", a / b }'
