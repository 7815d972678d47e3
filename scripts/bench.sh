#!/usr/bin/env bash
# Builds the default preset and runs every benchmark beside its baseline (pelvane, then the tool a
# user would pick instead, in alternating rounds), prints the table and writes it into
# docs/performance.md. About 20 minutes, 10 of them the idle check (5 and 60 s per round).
# Usage: scripts/bench.sh [--rounds N] [--idle-seconds S] [--only relay,memory,delivery,sink,link,feed,decode,heartbeat,idle]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh bench
cmake --preset default >/dev/null
cmake --build --preset default -j2
exec python3 bench/compare.py --build build/default "$@"
