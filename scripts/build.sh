#!/usr/bin/env bash
# build.sh release|test [ninja targets...]: configures once, then builds.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}; shift || true
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_BUILD_TESTS=OFF -DVQ_BUILD_BENCH=ON) ;;
  test)    flags=(-DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=ON -DVQ_BUILD_TESTS=ON) ;;
  *) echo "usage: build.sh release|test [targets]" >&2; exit 2 ;;
esac
# The cache key leaves out the checkout's folder (objects name their sources
# relative to it), so a second clone reuses the first one's objects; the
# sloppiness lets ccache serve objects built with the precompiled headers.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache} CCACHE_BASEDIR=$PWD CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
dir=build/$kind
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "${VQ_JOBS:-$(nproc)}" ${1:+--target "$@"}
