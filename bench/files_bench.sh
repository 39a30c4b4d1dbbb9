#!/usr/bin/env bash
# files_bench.sh: the file endpoints against the command-line tools that do
# the same work, on trees generated here at run time.
#   - full tree (GET files) against find -printf, 100,000 files: within 2x
#   - file list (GET file-list, fd and walk back ends) against fd: within 1.3x
#   - folder download of a 200 MB folder against zip -r -6: at least 80% of its throughput
# Uses the release build (built when missing). RUNS=N sets the rounds (15; ZIP_RUNS=5 for the download).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=${VQ_SERVER_BIN:-$root/build/release/src/vq-server}
[ -x "$bin" ] || bash scripts/build.sh release vq-server
export PATH="$root/.tools/bin:$PATH"
command -v fd >/dev/null || { echo "files_bench: fd is required (scripts/setup.sh links it)"; exit 1; }

work=$(mktemp -d /tmp/vq-files-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "files_bench: generating trees in $work"
python3 - "$work" <<'PY'
import base64, os, sys
work = sys.argv[1]
tree = os.path.join(work, "base", "tree")
# 100,000 files: 40 folders x 25 sub-folders x 100 files, names of mixed case.
for a in range(40):
    for b in range(25):
        d = os.path.join(tree, f"Mod{a:02}", f"pkg_{b:02}")
        os.makedirs(d)
        for c in range(100):
            with open(os.path.join(d, f"File{c:03}.ts"), "w") as f:
                f.write("export const x = %d;\n" % c)
big = os.path.join(work, "base", "big", "data")
# 200 MB of text-like content that compresses as source code does.
os.makedirs(big)
words = [base64.b32encode(os.urandom(5)).decode().lower() for _ in range(4096)]
import random
rng = random.Random(7)
for i in range(200):
    sub = os.path.join(big, f"d{i % 10}")
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, f"f{i:03}.txt"), "w") as f:
        out, size = [], 0
        while size < 1_000_000:
            line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
            out.append(line); size += len(line)
        f.write("".join(out))
PY

start_server() {  # port, extra env...
  local port=$1; shift
  env "$@" CODING_PROJECTS_BASE_PATH="$work/base" SERVER_HOST=127.0.0.1 SERVER_PORT="$port" RUST_LOG=warn \
    CONFIG_FILE="$root/chat_ai/config/server.yaml" "$bin" >"$work/server-$port.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && return; sleep 0.1; done
  echo "server on $port did not start"; cat "$work/server-$port.log"; exit 1
}
start_server 18931
start_server 18932 USE_BINARY_TOOLS=false
api=/api/coding/projects/bench

excludes=()
for n in node_modules .git __pycache__ .pytest_cache .vscode .idea .next dist build coverage .nyc_output logs logs1 temp tmp; do
  excludes+=(-E "$n")
done

# Each round runs every command of a comparison once, starting with a
# different one each round, so a change in the machine's load falls on all of
# them alike; a comparison's figure is the median of its rounds' ratios, and
# their spread is printed beside it. Two untimed rounds warm the caches.
bench() {  # name, commands...
  local name=$1; shift
  python3 - "$work/$name.json" "${RUNS:-15}" "$@" <<'PY'
import json, shlex, statistics, subprocess, sys, time
out, rounds, commands = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
times = [[] for _ in commands]
for r in range(-2, rounds):
    for k in range(len(commands)):
        i = (k + max(r, 0)) % len(commands)
        start = time.perf_counter()
        subprocess.run(shlex.split(commands[i]), stdout=subprocess.DEVNULL, check=True)
        if r >= 0:
            times[i].append(time.perf_counter() - start)
ratios = [[t / ref for t, ref in zip(ts, times[0])] for ts in times]
json.dump({"results": [{"median": statistics.median(ts), "ratio": statistics.median(rs),
                        "low": min(rs), "high": max(rs), "ratios": rs}
                       for ts, rs in zip(times, ratios)]}, open(out, "w"))
PY
}
median() { jq ".results[$2].median" "$work/$1.json"; }
ratio() { jq ".results[$2].ratio" "$work/$1.json"; }
spread() { jq -r ".results[$2] | \"\(.low*1000|round/1000)-\(.high*1000|round/1000)\"" "$work/$1.json"; }
within() {  # name, command, bound, le|ge: rounds that met the bound
  if [ "$4" = le ]; then jq "[.results[$2].ratios[] | select(. <= $3)] | length" "$work/$1.json"
  else jq "[.results[$2].ratios[] | select(1 / . >= $3)] | length" "$work/$1.json"; fi
}

cd "$work/base"
bench tree "find tree -printf '%y %s %T@ %p\n'" \
  "curl -sf -o /dev/null -H X-Project-Dir-Name:tree http://127.0.0.1:18931$api/files"
bench list "fd -t f ${excludes[*]} --base-directory tree" \
  "curl -sf -o /dev/null -H X-Project-Dir-Name:tree http://127.0.0.1:18931$api/file-list" \
  "curl -sf -o /dev/null -H X-Project-Dir-Name:tree http://127.0.0.1:18932$api/file-list"
RUNS=${ZIP_RUNS:-5} bench zip "bash -c 'rm -f $work/z.zip && cd big && zip -qr -6 $work/z.zip data'" \
  "curl -sf -o $work/d.zip -H X-Project-Dir-Name:big http://127.0.0.1:18931$api/folder-download?folder_path=data"
unzip -tq "$work/d.zip" >/dev/null

status=0
check() {  # label, name, command, bound, "le"|"ge"
  local verdict=ok value
  value=$(ratio "$2" "$3")
  [ "$5" = ge ] && value=$(awk "BEGIN{print 1/$value}")
  if [ "$5" = le ]; then awk "BEGIN{exit !($value <= $4)}" || verdict=SLOW; else awk "BEGIN{exit !($value >= $4)}" || verdict=SLOW; fi
  [ "$verdict" = ok ] || status=1
  printf '%-44s %8.3f (bound %s %s; time ratios of rounds %s, %s of %s within)  %s\n' "$1" "$value" "$5" "$4" \
    "$(spread "$2" "$3")" "$(within "$2" "$3" "$4" "$5")" "$(jq ".results[$3].ratios | length" "$work/$2.json")" "$verdict"
}
printf 'medians: find %.3fs  tree %.3fs | fd %.3fs  list(fd) %.3fs  list(walk) %.3fs | zip %.3fs  download %.3fs\n' \
  "$(median tree 0)" "$(median tree 1)" "$(median list 0)" "$(median list 1)" "$(median list 2)" "$(median zip 0)" "$(median zip 1)"
check "full tree time / find time" tree 1 2 le
check "file list (fd back end) time / fd time" list 1 1.3 le
check "file list (walk back end) time / fd time" list 2 1.3 le
check "folder download throughput / zip -r -6" zip 1 0.8 ge
exit $status
