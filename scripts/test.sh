#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test:
# GoogleTest suites under CTest, then the black-box tests against the binary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh test

export PATH="$PWD/.tools/bin:$PATH"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# A private Redis on a free loopback port for the queue and cancellation tests.
work=$(mktemp -d)
redis_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" --daemonize yes \
  --pidfile "$work/redis.pid" >/dev/null
trap 'kill "$(cat "$work/redis.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$work"' EXIT
export VQ_TEST_REDIS_URL="redis://127.0.0.1:$redis_port"

status=0
ctest --test-dir build/test -j "${VQ_JOBS:-$(nproc)}" --output-on-failure --timeout 600 || status=1

# The project tests run on their own: beside the other files their git,
# HTTPS and object-storage fixtures have failed together under load.
export VQ_SERVER_BIN="$PWD/build/test/src/vq-server"
alone=(tests/e2e/projects.test.mjs)
shared=()
for f in tests/e2e/*.test.mjs; do
  [[ " ${alone[*]} " == *" $f "* ]] || shared+=("$f")
done
# A test that fails half-way can leave a listener open; the runner still ends,
# and a file that hangs outright is stopped instead of holding the whole run.
e2e=(timeout -k 30 1500 node --test --test-force-exit --test-timeout=600000)
if ((${#shared[@]})); then
  "${e2e[@]}" --test-concurrency=4 "${shared[@]}" || status=1
fi
for f in "${alone[@]}"; do
  [ -f "$f" ] && { "${e2e[@]}" "$f" || status=1; }
done
exit $status
