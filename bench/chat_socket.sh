#!/usr/bin/env bash
# The chat-socket relays against direct use, in one run:
#   1. relayed GET /health and a 4 MB binary against the same requests sent
#      to the server directly (bench/chat_socket.mjs; at least half as fast),
#      then the server's memory while 30 and 90 relays of a 5 MB binary wait
#      behind a service that reads nothing;
#   2. relayed event-stream lines per second against reading the stream
#      directly (bench/chat_stream_bench; at least half).
# Usage: bench/chat_socket.sh  (builds build/release when needed)
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/release/src/vq-server ] && [ -x build/release/bench/chat_stream_bench ] ||
  bash scripts/build.sh release vq-server chat_stream_bench
uptime
# A relay below its target still leaves the stream figures to take.
status=0
VQ_SERVER_BIN=$PWD/build/release/src/vq-server node bench/chat_socket.mjs || status=1
build/release/bench/chat_stream_bench --benchmark_counters_tabular=true
uptime
exit $status
