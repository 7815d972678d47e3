#!/usr/bin/env bash
# The example alert rules (packaging/prometheus/pelvane-alerts.yml): promtool finds them valid and
# their unit tests pass, every pelvane series they name is one that pelvane writes, and
# docs/operations.md shows them as they are. promtool missing fails the test.
# Usage: alert_rules_test.sh SOURCE_DIR
set -euo pipefail
src=$1
rules=$src/packaging/prometheus/pelvane-alerts.yml
promtool=$(command -v promtool) || {
  echo "promtool not found: Debian's prometheus, from scripts/install-deps.sh test" >&2
  exit 1
}

"$promtool" check rules "$rules"
(cd "$src/packaging/prometheus" && "$promtool" test rules pelvane-alerts_test.yml)

status=0
for name in $(grep -o 'pelvane_[a-z_]*' "$rules" | sort -u); do
  if ! grep -q "\"$name\"" "$src/plugins/pelvane/cmd/pelvane/metrics.cpp"; then
    echo "$rules names $name, which pelvane does not write" >&2
    status=1
  fi
done

# The manual shows the file as an indented block.
if ! python3 - "$rules" "$src/docs/operations.md" <<'PY'; then
import sys
rules, doc = (open(p).read() for p in sys.argv[1:])
block = "".join("    " + line if line.strip() else line for line in rules.splitlines(True))
sys.exit(0 if block in doc else 1)
PY
  echo "docs/operations.md does not show $rules as it is (indented by four spaces)" >&2
  status=1
fi
exit $status
