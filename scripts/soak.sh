#!/usr/bin/env bash
# Chaos soak: pelvane against the Zanth server simulator and the webhook inbox, both faulting at
# random, with pelvane killed and restarted at random moments; checks at the end that nothing was
# lost, skipped, torn or repeated without cause, and prints the figures (see scripts/soak.py).
#
# Usage: scripts/soak.sh [detections] [seconds] [soak.py options...]
#   detections  size of the simulated feed (default 2000)
#   seconds     time over which the feed fills (default 600); draining follows
# Example: scripts/soak.sh 300 75 --seed 7
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test
cmake --preset default >/dev/null
nice cmake --build --preset default -j2 --target pelvane zanth-sim webhook-inbox
exec nice python3 scripts/soak.py --detections "${1:-2000}" --seconds "${2:-600}" \
  --bin build/default "${@:3}"
