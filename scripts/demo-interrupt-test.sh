#!/usr/bin/env bash
# Checks what Ctrl-C does to scripts/demo.sh, as a terminal sends it: SIGINT to the demo's whole
# process group, once and then twice in quick succession, ROUNDS times each (default 5). Each run
# starts the demo in a session of its own (setsid), waits until its first incident has been stored,
# interrupts it, and passes when the demo exits with 130, printed its summary line exactly once and
# "pelvane ended" never, and left no process of its group behind.
#
# Usage: scripts/demo-interrupt-test.sh [ROUNDS] [--https]
# The demo installs and builds first (scripts/demo.sh); the runs after the first reuse its build.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
https=()
for arg in "$@"; do
  case "$arg" in
    --https) https=(--https) ;;
    *[!0-9]* | "") echo "usage: $0 [ROUNDS] [--https]" >&2; exit 64 ;;
    *) rounds=$arg ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pelvane-demo-interrupt.XXXXXX")
demo_pid=
cleanup() {
  if [ -n "$demo_pid" ]; then
    kill -KILL -- "-$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The processes whose process group is `pgid`, one "pid command" a line.
group_members() {
  local stat pid rest fields
  for stat in /proc/[0-9]*/stat; do
    read -r pid rest 2>/dev/null <"$stat" || continue
    read -r -a fields <<<"${rest##*) }"  # after the command name: state, parent, group, ...
    [ "${fields[2]:-}" = "$pgid" ] && echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
  return 0
}

failures=0
runs=0
for interrupts in 1 2; do
  for round in $(seq "$rounds"); do
    runs=$((runs + 1))
    log=$work/demo-$interrupts-$round.log
    # A session and process group of its own, as a terminal's foreground job has, and SIGINT's
    # default action, which bash takes from a background job.
    DEMO_DIR=$work/demo RATE=2 setsid env --default-signal=INT bash scripts/demo.sh "${https[@]}" \
      >"$log" 2>&1 &
    demo_pid=$!
    pgid=$demo_pid
    stored=0
    for _ in $(seq 6000); do  # 10 minutes at most, for the first run's install and build
      if grep -qs '^incident ' "$log"; then stored=1; break; fi
      kill -0 "$demo_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ "$stored" -eq 0 ]; then
      tail -n 20 "$log" >&2
      echo "demo interrupt test: FAIL: no incident stored (log above)" >&2
      exit 1
    fi
    kill -INT -- "-$pgid"
    if [ "$interrupts" -eq 2 ]; then
      sleep 0.05
      kill -INT -- "-$pgid" 2>/dev/null || true
    fi
    status=0
    wait "$demo_pid" || status=$?
    demo_pid=
    # The group's last members may take a moment to be reaped by init once the demo has gone.
    left=""
    for _ in $(seq 50); do
      left=$(group_members)
      [ -n "$left" ] || break
      sleep 0.1
    done
    summaries=$(grep -c '^demo: stopped; the inbox stored [0-9]* incident(s)' "$log" || true)
    problems=()
    [ "$status" -eq 130 ] || problems+=("exit status $status, not 130")
    [ "$summaries" -eq 1 ] || problems+=("$summaries summary lines")
    if grep -q '^demo: pelvane ended' "$log"; then problems+=("\"pelvane ended\" printed"); fi
    [ -z "$left" ] || problems+=("left running: $(echo "$left" | tr '\n' ';')")
    what="Ctrl-C x$interrupts, run $round"
    if [ ${#problems[@]} -eq 0 ]; then
      echo "demo interrupt test: ok: $what: $(grep '^demo: stopped' "$log" | sed 's/ in .*//')"
    else
      failures=$((failures + 1))
      echo "demo interrupt test: FAIL: $what: ${problems[*]}"
      tail -n 15 "$log" | sed 's/^/    /'
    fi
  done
done
echo "demo interrupt test: $((runs - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
