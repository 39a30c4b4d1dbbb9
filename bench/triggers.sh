#!/usr/bin/env bash
# The scheduled-task API in one run:
#  1. signed webhooks (HMAC-SHA256, openssl) posted with wrk against the server,
#     beside the same event insert through the pool (trigger_store_bench);
#     target: at least half the insert rate;
#  2. GET /api/v1/runs on 100,000 executions beside its bare query; target:
#     within 1.5x.
# Figures are medians of three runs. Usage: bench/triggers.sh  (uses the release
# build; builds what is missing)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release/src/vq-server
store_bench=build/release/bench/trigger_store_bench
[ -x "$bin" ] && [ -x "$store_bench" ] || bash scripts/build.sh release vq-server trigger_store_bench
duration=${BENCH_SECONDS:-10}
threads=${BENCH_THREADS:-4}
connections=${BENCH_CONNECTIONS:-32}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
root=$PWD
port=$(free_port)
db="$work/trigger.db"
(cd "$work" && HOME="$work" CONFIG_FILE="$root/chat_ai/config/server.yaml" RUST_LOG=error VELQUIN_LOCAL_MODE=true \
  TRIGGER_DB_PATH="$db" "$root/$bin" --host 127.0.0.1 --port "$port" >/dev/null 2>&1) &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done

task=$(curl -sf -H 'content-type: application/json' -d '{"message":"bench","triggers":[{"type":"webhook","secret":"bench-secret"}]}' \
  "http://127.0.0.1:$port/api/v1/orvik_tasks")
id=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])' <<<"$task")
token=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["triggers"][0]["webhook_token"])' <<<"$task")
body='{"ref":"refs/heads/main","commits":[{"id":"abc"}]}'
sig=$(printf '%s' "$body" | openssl dgst -sha256 -hmac bench-secret | awk '{print $NF}')
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Hub-Signature-256"] = "sha256=$sig"
LUA
webhook_rps=$(wrk -t"$threads" -c"$connections" -d"${duration}s" -s "$work/post.lua" \
  "http://127.0.0.1:$port/api/v1/orvik_tasks/$id/webhook/$token" | awk '/Requests\/sec/ {print $2}')
accepted=$(sqlite3 "$db" "SELECT COUNT(*) FROM events")
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=

# The reference figures, from the same database file (the runs get seeded there).
json=$(TRIGGER_BENCH_DB="$work/store.db" "$store_bench" --benchmark_format=json --benchmark_min_time=1 \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null)
read -r insert_ns handler_ns bare_ns < <(python3 -c '
import json, sys
b = {x["run_name"].split("/")[0]: x["real_time"] for x in json.load(sys.stdin)["benchmarks"]
     if x.get("aggregate_name") == "median"}
print(b["BM_PublishThroughPool"], b["BM_ListRunsHandler"], b["BM_ListRunsBareQuery"])' <<<"$json")
insert_rps=$(awk -v ns="$insert_ns" 'BEGIN { printf "%.0f", 1e9 / ns }')

echo "signed webhooks via wrk:            $webhook_rps requests/s ($accepted events stored)"
echo "event insert through the pool:      $insert_rps inserts/s (one at a time)"
awk -v a="$webhook_rps" -v b="$insert_rps" 'BEGIN { printf "ratio webhook / insert:             %.2f (target >= 0.5)\n", a / b }'
printf 'GET /api/v1/runs, 100k executions:  %.3f ms\n' "$(awk -v n="$handler_ns" 'BEGIN{print n/1e6}')"
printf 'bare query:                         %.3f ms\n' "$(awk -v n="$bare_ns" 'BEGIN{print n/1e6}')"
awk -v a="$handler_ns" -v b="$bare_ns" 'BEGIN { printf "ratio handler / bare query:         %.2f (target <= 1.5)\n", a / b }'
