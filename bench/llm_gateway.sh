#!/usr/bin/env bash
# The OpenAI-compatible gateway against the scripted model gateway it relays
# to, in one run:
#   1. POST /v1/chat/completions (whole answers, through the model router and
#      its request log) with wrk, against POSTing the same body to the
#      scripted gateway directly: BENCH_ROUNDS rounds, each timing both paths
#      back to back in alternating order, so load that comes and goes on the
#      machine falls on both; the median of the rounds' ratios;
#   2. streamed answers read with the openai SDK, time to the first token
#      through the server against the gateway directly: median overhead;
#   3. the request-log write per call (bench/request_log_bench, median), and
#      the calls a second its writer puts into the file.
# Usage: bench/llm_gateway.sh  (builds build/release when needed)
# LLM_LOGGING_ENABLED=false runs the server without recording calls, to see
# the relay's own cost apart from the request log's.
# BENCH_REFERENCE=<vq-server binary> relays through that server too, timed in
# the same rounds, to compare two builds under the same load.
#
# The gateway answers on one thread, so it bounds both paths. BENCH_PIN=1
# (eight or more processors) runs it on the last processor and wrk on the one
# before, in both paths, and the server on the rest, as on separate hosts. On
# a machine shared with other work, leave it off: a pinned gateway cannot
# move off a processor that other work keeps busy, and the rounds then differ
# by more than the relay costs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ -x build/release/src/vq-server ] && [ -x build/release/bench/scripted_gateway ] && [ -x build/release/bench/request_log_bench ] ||
  bash scripts/build.sh release vq-server scripted_gateway request_log_bench
duration=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-5}
# Two threads drive either path with most of a processor to spare.
threads=${BENCH_THREADS:-2}
connections=${BENCH_CONNECTIONS:-64}
streams=${BENCH_STREAMS:-300}

cpus=$(nproc)
gateway_cpu="" client_cpu="" server_cpus=""
if [ "${BENCH_PIN:-0}" = 1 ] && [ "$cpus" -ge 8 ]; then
  gateway_cpu="taskset -c $((cpus - 1))" client_cpu="taskset -c $((cpus - 2))" server_cpus="taskset -c 0-$((cpus - 3))"
fi
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
pids=()
cleanup() { exec 3>&- 2>/dev/null || true; for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# The gateway serves until its standard input closes.
mkfifo "$work/gateway.in"
$gateway_cpu build/release/bench/scripted_gateway < "$work/gateway.in" > "$work/gateway.port" &
pids+=($!)
exec 3> "$work/gateway.in"
for _ in $(seq 100); do [ -s "$work/gateway.port" ] && break; sleep 0.05; done
gateway="http://127.0.0.1:$(cat "$work/gateway.port")"

# start_server <binary> <home>: runs a server relaying to the gateway; its
# base URL in $started.
start_server() {
  local port
  port=$(free_port)
  mkdir -p "$2"
  (cd "$2" && HOME="$2" CONFIG_FILE="$root/chat_ai/config/server.yaml" RUST_LOG=error \
    LITELLM_PROXY_API_BASE="$gateway" LITELLM_PROXY_API_KEY=sk-bench LLM_PROXY_API_KEY=sk-client \
    PRICING_LIST_URL=http://127.0.0.1:9/none LLM_LOGGING_ENABLED=${LLM_LOGGING_ENABLED:-true} \
    exec $server_cpus "$1" --host 127.0.0.1 --port "$port" >/dev/null 2>&1) &
  pids+=($!)
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
  started="http://127.0.0.1:$port"
}
start_server "$root/build/release/src/vq-server" "$work/ours"
server=$started
reference=""
if [ -n "${BENCH_REFERENCE:-}" ]; then
  start_server "$BENCH_REFERENCE" "$work/reference"
  reference=$started
fi
uptime

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer sk-client"
wrk.body = '{"model":"gpt-4o","messages":[{"role":"system","content":"You are terse."},{"role":"user","content":"What is the answer?"}]}'
LUA
rps() { $client_cpu wrk -t"$threads" -c"$connections" -d"${duration}s" -s "$work/post.lua" "$1" | awk '/Requests\/sec/ {print $2}'; }
warm() {
  curl -sf -H 'Content-Type: application/json' -H 'Authorization: Bearer sk-client' \
    -d '{"model":"gpt-4o","messages":[{"role":"user","content":"warm"}]}' "$1/v1/chat/completions" >/dev/null
}
warm "$server"
[ -n "$reference" ] && warm "$reference"
echo "placement: ${gateway_cpu:-unpinned} gateway, ${client_cpu:-unpinned} wrk (-t$threads -c$connections), ${server_cpus:-unpinned} server"

# Each round times every path once; the order turns by one each round.
paths=(direct ours)
[ -n "$reference" ] && paths+=(reference)
url_of() {
  case $1 in
    direct) echo "$gateway/chat/completions" ;;
    ours) echo "$server/v1/chat/completions" ;;
    reference) echo "$reference/v1/chat/completions" ;;
  esac
}
: > "$work/rounds"
for round in $(seq "$rounds"); do
  declare -A got=()
  for i in "${!paths[@]}"; do
    path=${paths[$(((i + round) % ${#paths[@]}))]}
    got[$path]=$(rps "$(url_of "$path")")
  done
  line="round $round: direct ${got[direct]}/s, via vq-server ${got[ours]}/s"
  [ -n "$reference" ] && line+=", via reference ${got[reference]}/s"
  echo "$line"
  echo "${got[direct]} ${got[ours]} ${got[reference]:-0}" >> "$work/rounds"
  unset got
done
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo "POST /chat/completions to the gateway:   $(awk '{print $1}' "$work/rounds" | median) requests/s (median)"
echo "POST /v1/chat/completions via vq-server: $(awk '{print $2}' "$work/rounds" | median) requests/s (median)"
awk '{print $2 / $1}' "$work/rounds" | median |
  awk '{printf "throughput ratio (server / direct): %.2f (median of rounds; target >= 0.90)\n", $1}'
if [ -n "$reference" ]; then
  echo "POST /v1/chat/completions via reference: $(awk '{print $3}' "$work/rounds" | median) requests/s (median)"
  awk '{print $3 / $1}' "$work/rounds" | median |
    awk '{printf "throughput ratio (reference / direct): %.2f (median of rounds)\n", $1}'
fi

cd tests && node - "$server/v1" "$gateway" "$streams" <<'JS'
const OpenAI = require('openai');
const [serverBase, gatewayBase, count] = process.argv.slice(2);
async function firstTokens(baseURL, apiKey) {
  const client = new OpenAI({ baseURL, apiKey, maxRetries: 0 });
  const times = [];
  for (let i = 0; i < Number(count); i++) {
    const start = process.hrtime.bigint();
    const stream = await client.chat.completions.create({ model: 'claude-sonnet-4', stream: true, messages: [{ role: 'user', content: 'go' }] });
    let first = null;
    for await (const chunk of stream) {
      if (first === null && chunk.choices[0]?.delta?.content) first = process.hrtime.bigint();
    }
    times.push(Number(first - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}
(async () => {
  await firstTokens(serverBase, 'sk-client');  // warm both paths
  await firstTokens(gatewayBase, 'sk-bench');
  const viaServer = await firstTokens(serverBase, 'sk-client');
  const direct = await firstTokens(gatewayBase, 'sk-bench');
  console.log(`openai SDK stream, first token via vq-server: ${viaServer.toFixed(3)} ms (median)`);
  console.log(`openai SDK stream, first token direct:        ${direct.toFixed(3)} ms (median)`);
  console.log(`first-token overhead: ${(viaServer - direct).toFixed(3)} ms (target < 1 ms)`);
})();
JS
cd "$root"
build/release/bench/request_log_bench 2>/dev/null | awk '
  /BM_RequestLogWrite.*_median/ {print "request-log write per call (median): " $2 " " $3 " (target < 1000 us)"}
  /BM_RequestLogWritten/ {for (i = 1; i <= NF; i++) if ($i ~ /items_per_second=/) {sub(/items_per_second=/, "", $i); print "request-log calls written per second: " $i}}'
uptime
