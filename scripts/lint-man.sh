#!/usr/bin/env bash
# Checks that manual pages render without a single warning from groff (-ww: all warnings) and
# from mandoc's linter (every level, style included).
# Usage: scripts/lint-man.sh PAGE...
set -euo pipefail
for tool in groff mandoc; do
  command -v "$tool" >/dev/null ||
    { echo "lint-man: $tool not found: install it (scripts/install-deps.sh)" >&2; exit 1; }
done
status=0
for page in "$@"; do
  out=$(groff -ww -z -man "$page" 2>&1; mandoc -T lint -W all "$page" 2>&1) || status=1
  if [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "lint-man: clean: $*"
exit "$status"
