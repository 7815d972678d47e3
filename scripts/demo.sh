#!/usr/bin/env bash
# Runs pelvane end to end on this machine: installs what is needed, builds, starts the Zanth server
# simulator and the webhook inbox on free loopback ports, and starts pelvane against them. Shows
# each incident as the inbox stores it, and pelvane's log. The incidents stay in the demo directory
# (build/demo/inbox) for a look, e.g. with ffprobe.
#
# Ctrl-C, once or more often, stops pelvane and then its two peers, waits for all three, prints
# "demo: stopped; the inbox stored N incident(s) in DIR" and exits with status 130 (SIGTERM: 143).
# Should pelvane end by itself, the demo says "demo: pelvane ended with status S", stops the peers
# the same way and exits with S. scripts/demo-interrupt-test.sh checks this.
#
# Usage: scripts/demo.sh [--https] [--signed]
# --https serves both peers over TLS with a certificate from a CA made for the demo, which pelvane
# trusts through SSL_CERT_FILE.
# --signed makes a fresh signing secret (whsec_ and the base64 of 32 random bytes) and hands it to
# pelvane and the inbox in SIGNING_SECRETS, through the environment only (never a command line,
# which ps shows; never a file or the terminal): the inbox then refuses every delivery that does not
# carry a valid Standard Webhooks signature, with 401, and the demo shows its refusals too.
# Optional: LABELS (default person,car), MINIMUM_CONFIDENCE (0.5), POLL_SECONDS (2), RATE
# (simulated detections per second, default 0.5), DEMO_DIR (default build/demo, emptied at start).
set -euo pipefail
cd "$(dirname "$0")/.."

https=false
signed=false
for arg in "$@"; do
  case "$arg" in
    --https) https=true ;;
    --signed) signed=true ;;
    *) echo "usage: scripts/demo.sh [--https] [--signed]" >&2; exit 2 ;;
  esac
done
# The inbox inherits the demo's environment: only --signed gives it secrets.
unset SIGNING_SECRETS
if $signed; then
  SIGNING_SECRETS="whsec_$(head -c 32 /dev/urandom | base64 -w 0)"
  export SIGNING_SECRETS
  echo "demo: signed: a fresh secret made for this run goes to pelvane and the inbox in SIGNING_SECRETS" >&2
  echo "demo: signed: the inbox refuses, with 401, every delivery without a valid signature" >&2
fi

# An interrupt only takes note: the demo then stops everything and exits with 128 + the signal.
interrupted=
trap 'interrupted=${interrupted:-130}' INT
trap 'interrupted=${interrupted:-143}' TERM
stop_if_interrupted() {
  if [ -n "$interrupted" ]; then exit "$interrupted"; fi
}
# Until the three run: an interrupted install or build ends the demo with the interrupt's status.
trap 'if [ -n "$interrupted" ]; then echo "demo: stopped before starting" >&2; exit "$interrupted"; fi' EXIT

say() { echo "demo: $*" >&2; }

say "installing the Debian packages it needs"
bash scripts/install-deps.sh demo
stop_if_interrupted
say "building pelvane, the simulator and the inbox (preset demo: build/demo-build)"
cmake --preset demo >/dev/null
cmake --build --preset demo --target pelvane zanth-sim webhook-inbox
stop_if_interrupted
say "starting"

bin=build/demo-build
work=${DEMO_DIR:-build/demo}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
pelvane_pid=
peer_pids=()
view_pids=()

# Runs once, on the way out: stops pelvane first (so that it never sees its peers vanish), then
# the peers, waits for each and for the viewers, and prints the summary; further interrupts are
# ignored meanwhile. The inbox's incidents stay behind. Exits with 128 + the first interrupt's
# signal, if there was one, else with the status the demo was exiting with.
stop_all() {
  local status=$?
  trap '' INT TERM
  trap - EXIT
  if [ -n "$pelvane_pid" ]; then
    kill -TERM "$pelvane_pid" 2>/dev/null || true
    wait "$pelvane_pid" 2>/dev/null || true
  fi
  if [ ${#peer_pids[@]} -gt 0 ]; then
    kill -TERM "${peer_pids[@]}" 2>/dev/null || true
    wait "${peer_pids[@]}" 2>/dev/null || true
  fi
  # The viewers follow pelvane's pid and end within a second of it; then nothing is left.
  if [ ${#view_pids[@]} -gt 0 ]; then
    kill -TERM "${view_pids[@]}" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  local stored
  stored=$(find "$work/inbox" -name metadata.json 2>/dev/null | wc -l)
  echo "demo: stopped; the inbox stored ${stored} incident(s) in $work/inbox" >&2
  local clip
  clip=$(find "$work/inbox" -name clip.mp4 2>/dev/null | head -n 1)
  if [ -n "$clip" ]; then
    echo "demo: play one: ffprobe -hide_banner '$clip'" >&2
  fi
  exit "${interrupted:-$status}"
}
trap stop_all EXIT

# Prints the first line of `file` that matches `pattern` once there is one (10 s at most).
first_line() {
  local file=$1 pattern=$2 line
  for _ in $(seq 100); do
    stop_if_interrupted
    if line=$(grep -m1 -e "$pattern" "$file" 2>/dev/null); then
      echo "$line"
      return 0
    fi
    sleep 0.1
  done
  echo "demo: no '$pattern' from $file:" >&2
  cat "$file" "${file%.out}.err" >&2 2>/dev/null || true
  return 1
}

tls_args=()
trust=()
scheme=http
if $https; then
  # A CA for this demo only, and a certificate it issued for 127.0.0.1 and localhost.
  tls=$work/tls
  mkdir -p "$tls"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 7 \
    -subj "/CN=pelvane demo CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req "${ec[@]}" -keyout "$tls/server.key" -out "$tls/server.csr" \
    -subj "/CN=pelvane demo server" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -out "$tls/server.pem" -days 7 -extfile "$tls/server.ext" 2>/dev/null
  tls_args=(--tls-cert "$tls/server.pem" --tls-key "$tls/server.key")
  trust=(SSL_CERT_FILE="$tls/ca.pem")
  scheme=https
fi

zanth_token=demo-zanth-token
destination_token=demo-destination-token
camera=front-door

"$bin/tools/zanth-sim/zanth-sim" --listen 127.0.0.1:0 --camera "$camera" --token "$zanth_token" \
  --rate "${RATE:-0.5}" --backlog 5 "${tls_args[@]}" >"$work/sim.out" 2>"$work/sim.err" &
peer_pids+=($!)
"$bin/tools/webhook-inbox/webhook-inbox" --listen 127.0.0.1:0 --dir "$work/inbox" \
  --token "$destination_token" "${tls_args[@]}" >"$work/inbox.out" 2>"$work/inbox.err" &
peer_pids+=($!)

sim_line=$(first_line "$work/sim.out" '^listening=')
inbox_line=$(first_line "$work/inbox.out" '^listening url=')
zanth_url="$scheme://${sim_line#listening=}"
page_url="${inbox_line#listening url=}"
destination_url="${page_url}incidents"

# With --signed, env takes the secret from its own environment (-S expands ${...}), so that it
# never shows on a command line.
signing=()
if $signed; then signing=(-S 'SIGNING_SECRETS=${SIGNING_SECRETS}'); fi
env -i "${signing[@]}" PATH="$PATH" ${TZ:+TZ="$TZ"} "${trust[@]}" \
  ZANTH_BASE_URL="$zanth_url" ZANTH_API_TOKEN="$zanth_token" \
  DESTINATION_URL="$destination_url" DESTINATION_TOKEN="$destination_token" \
  CAMERA_ID="$camera" LABELS="${LABELS:-person,car}" \
  MINIMUM_CONFIDENCE="${MINIMUM_CONFIDENCE:-0.5}" POLL_SECONDS="${POLL_SECONDS:-2}" \
  ZANTH_PLUGIN_STATE_DIR="$work/state" \
  "$bin/plugins/pelvane/cmd/pelvane/pelvane" 2>"$work/pelvane.err" &
pelvane_pid=$!

cat >&2 <<EOF
demo: open $page_url in a browser to watch the incidents arrive and play their clips
demo: Zanth server simulator  $zanth_url  (camera $camera)
demo: webhook inbox           $destination_url  (stores into $work/inbox)
demo: pelvane                 pid $pelvane_pid, cursor in $work/state/cursor.json
demo: incidents appear below as the inbox stores them; pelvane's log lines are marked "pelvane".
demo: Ctrl-C stops all three.
EOF
if $signed; then
  echo "demo: signed: the inbox's refusals are marked \"inbox\"; the page marks each verified incident" >&2
fi

tail --pid="$pelvane_pid" -n +2 -F "$work/inbox.out" 2>/dev/null | sed -u 's/^/incident  /' &
view_pids+=($!)
tail --pid="$pelvane_pid" -n +1 -F "$work/pelvane.err" 2>/dev/null | sed -u 's/^/pelvane   /' &
view_pids+=($!)
if $signed; then
  tail --pid="$pelvane_pid" -n +1 -F "$work/inbox.err" 2>/dev/null | sed -u 's/^/inbox     /' &
  view_pids+=($!)
fi

# wait returns early when an interrupt's trap runs; pelvane may have ended by then too, on the same
# Ctrl-C, so the interrupt decides.
status=0
wait "$pelvane_pid" || status=$?
stop_if_interrupted
pelvane_pid=
echo "demo: pelvane ended with status $status" >&2
exit "$status"
