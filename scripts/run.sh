#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it on the committed
# default configuration (chat_ai/config/server.yaml). Extra arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release vq-server
export PATH="$PWD/.tools/bin:$PATH"
exec build/release/src/vq-server "$@"
