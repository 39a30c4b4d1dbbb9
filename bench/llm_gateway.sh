#!/usr/bin/env bash
# The OpenAI-compatible gateway against the scripted model gateway it relays
# to, in one run:
#   1. POST /v1/chat/completions (whole answers, through the model router and
#      its request log) with wrk, against POSTing the same body to the
#      scripted gateway directly: throughput ratio;
#   2. streamed answers read with the openai SDK, time to the first token
#      through the server against the gateway directly: median overhead;
#   3. the request-log write per call (bench/request_log_bench, median), and
#      the calls a second its writer puts into the file.
# Usage: bench/llm_gateway.sh  (builds build/release when needed)
# LLM_LOGGING_ENABLED=false runs the server without recording calls, to see
# the relay's own cost apart from the request log's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ -x build/release/src/vq-server ] && [ -x build/release/bench/scripted_gateway ] && [ -x build/release/bench/request_log_bench ] ||
  bash scripts/build.sh release vq-server scripted_gateway request_log_bench
duration=${BENCH_SECONDS:-10}
threads=${BENCH_THREADS:-4}
connections=${BENCH_CONNECTIONS:-64}
streams=${BENCH_STREAMS:-300}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
pids=()
cleanup() { exec 3>&- 2>/dev/null || true; for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# The gateway serves until its standard input closes.
mkfifo "$work/gateway.in"
build/release/bench/scripted_gateway < "$work/gateway.in" > "$work/gateway.port" &
pids+=($!)
exec 3> "$work/gateway.in"
for _ in $(seq 100); do [ -s "$work/gateway.port" ] && break; sleep 0.05; done
gateway="http://127.0.0.1:$(cat "$work/gateway.port")"

ours=$(free_port)
(cd "$work" && HOME="$work" CONFIG_FILE="$root/chat_ai/config/server.yaml" RUST_LOG=error \
  LITELLM_PROXY_API_BASE="$gateway" LITELLM_PROXY_API_KEY=sk-bench LLM_PROXY_API_KEY=sk-client \
  PRICING_LIST_URL=http://127.0.0.1:9/none LLM_LOGGING_ENABLED=${LLM_LOGGING_ENABLED:-true} \
  "$root/build/release/src/vq-server" --host 127.0.0.1 --port "$ours" >/dev/null 2>&1) &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$ours/health" >/dev/null && break; sleep 0.1; done
server="http://127.0.0.1:$ours"
uptime

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer sk-client"
wrk.body = '{"model":"gpt-4o","messages":[{"role":"system","content":"You are terse."},{"role":"user","content":"What is the answer?"}]}'
LUA
rps() { wrk -t"$threads" -c"$connections" -d"${duration}s" -s "$work/post.lua" "$1" | awk '/Requests\/sec/ {print $2}'; }
curl -sf -H 'Content-Type: application/json' -H 'Authorization: Bearer sk-client' \
  -d '{"model":"gpt-4o","messages":[{"role":"user","content":"warm"}]}' "$server/v1/chat/completions" >/dev/null

via_server=$(rps "$server/v1/chat/completions")
direct=$(rps "$gateway/chat/completions")
echo "POST /v1/chat/completions via vq-server: $via_server requests/s"
echo "POST /chat/completions to the gateway:   $direct requests/s"
awk -v a="$via_server" -v b="$direct" 'BEGIN { printf "throughput ratio (server / direct): %.2f (target >= 0.90)\n", a / b }'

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
