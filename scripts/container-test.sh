#!/usr/bin/env bash
# Builds pelvane's container image (Containerfile) offline and runs the image's pelvane against the
# Zanth server simulator and the webhook inbox until one incident is delivered.
#
#   1. The base image is a minimal Debian 12 root made by debootstrap from the host's mirror and
#      imported with `podman import` (no registry is reachable here). The root is cached as a
#      tarball in $PELVANE_CACHE_DIR (default ~/.cache/pelvane) and the image in podman's storage,
#      so reruns skip both.
#   2. `podman build --isolation chroot --storage-driver vfs`, with that image for both stages.
#   3. The image's settings (user, volume, stop signal) are checked and its root file system
#      exported.
#   4. That root's /usr/bin/pelvane runs in a chroot as the image's user, with the image's state
#      directory, against the simulator and the inbox on 127.0.0.1; after the first incident
#      SIGTERM must end it with status 0. (`podman run` itself cannot run here: crun cannot set
#      rlimits in this sandbox.)
#
# Usage (as root): scripts/container-test.sh --zanth-sim PATH --webhook-inbox PATH
# The ctest `container_image` (label container, outside the test presets) runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/debian-root.sh

zanth_sim= inbox=
while [ $# -gt 0 ]; do
  case "$1" in
    --zanth-sim) zanth_sim=${2:?}; shift ;;
    --webhook-inbox) inbox=${2:?}; shift ;;
    *) echo "usage: $0 --zanth-sim PATH --webhook-inbox PATH" >&2; exit 64 ;;
  esac
  shift
done
[ -x "$zanth_sim" ] && [ -x "$inbox" ] || { echo "$0: --zanth-sim and --webhook-inbox needed" >&2; exit 64; }

fail() { echo "container test: FAIL: $*" >&2; exit 1; }
pass() { echo "container test: ok: $*" >&2; }

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, podman's vfs storage, chroot)"
for tool in podman debootstrap chroot; do
  command -v "$tool" >/dev/null || fail "$tool not found: install it (scripts/install-deps.sh)"
done

podman=(podman --storage-driver vfs)
base=localhost/pelvane-debian:bookworm
image=localhost/pelvane:container-test
cache=${PELVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/pelvane}
work=$(mktemp -d "${TMPDIR:-/tmp}/pelvane-container.XXXXXX")
pids=()
container=

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -z "$container" ] || "${podman[@]}" rm -f "$container" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- 1. The base image ---
if ! "${podman[@]}" image exists "$base"; then
  tarball=$cache/debian-bookworm-minbase.tar
  if [ ! -s "$tarball" ]; then
    mkdir -p "$cache"
    make_debian_root "$work/root" || fail "debootstrap"
    tar -C "$work/root" --numeric-owner -cf "$tarball.partial" . && mv "$tarball.partial" "$tarball"
    rm -rf "$work/root"
  fi
  "${podman[@]}" import --change 'CMD ["/bin/bash"]' "$tarball" "$base" >/dev/null ||
    fail "podman import $tarball"
fi
pass "base image $base"

# --- 2. The image ---
describe=$(git describe --tags --always --dirty 2>/dev/null || true)
if ! "${podman[@]}" build --isolation chroot -f Containerfile -t "$image" \
  --build-arg BUILD_IMAGE="$base" --build-arg RUNTIME_IMAGE="$base" \
  --build-arg GIT_DESCRIBE="$describe" . >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  fail "podman build"
fi
pass "podman build $image"

# --- 3. Its settings and root file system ---
setting() { "${podman[@]}" image inspect --format "$1" "$image"; }
[ "$(setting '{{.Config.User}}')" = pelvane ] || fail "user $(setting '{{.Config.User}}')"
[ "$(setting '{{.Config.StopSignal}}')" = SIGTERM ] || fail "stop signal $(setting '{{.Config.StopSignal}}')"
# Read whole before grep looks: grep -q ends at the first match, and podman writing the rest
# into the closed pipe would fail the pipeline.
volumes=$(setting '{{range $v, $_ := .Config.Volumes}}{{$v}} {{end}}')
grep -qw /var/lib/pelvane <<<"$volumes" || fail "no volume /var/lib/pelvane"
environment=$(setting '{{range .Config.Env}}{{println .}}{{end}}')
grep -qx ZANTH_PLUGIN_STATE_DIR=/var/lib/pelvane <<<"$environment" ||
  fail "ZANTH_PLUGIN_STATE_DIR is not the volume: $(tr '\n' ' ' <<<"$environment")"
pass "user pelvane, volume /var/lib/pelvane, STOPSIGNAL SIGTERM"

container=$("${podman[@]}" create "$image")
"${podman[@]}" export -o "$work/rootfs.tar" "$container"
"${podman[@]}" rm -f "$container" >/dev/null
container=
root=$work/rootfs
mkdir "$root"
tar -C "$root" --numeric-owner -xf "$work/rootfs.tar"
rm "$work/rootfs.tar"
# Only runtime libraries: no compiler, no headers.
for built in usr/bin/g++ usr/bin/cmake usr/include/curl; do
  [ ! -e "$root/$built" ] || fail "the runtime image holds /$built"
done
[ -s "$root/etc/ssl/certs/ca-certificates.crt" ] || fail "no CA certificates in the image"
version=$(chroot "$root" /usr/bin/pelvane --version) || fail "pelvane --version in the image"
pass "$version, $(du -sh "$root" | cut -f1) root file system"

# --- 4. One incident through the image's pelvane ---
uid=$(awk -F: '$1 == "pelvane" { print $3 }' "$root/etc/passwd")
gid=$(awk -F: '$1 == "pelvane" { print $4 }' "$root/etc/passwd")
[ -n "$uid" ] && [ "$uid" != 0 ] || fail "no unprivileged user pelvane in the image"
[ "$(stat -c %u "$root/var/lib/pelvane")" = "$uid" ] || fail "/var/lib/pelvane is not the user's"

"$zanth_sim" --listen 127.0.0.1:0 --camera front-door --token zt --rate 1 --backlog 3 \
  >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
"$inbox" --listen 127.0.0.1:0 --dir "$work/inbox" --token dt >"$work/inbox.out" 2>"$work/inbox.err" &
pids+=($!)
first_line() {  # first_line FILE PATTERN: the first matching line, within 30 s
  for _ in $(seq 300); do
    grep -m1 -e "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$1" "${1%.out}.err" >&2 || true
  return 1
}
sim=$(first_line "$work/sim.out" '^listening=') || fail "the simulator did not start"
hook=$(first_line "$work/inbox.out" '^listening url=') || fail "the inbox did not start"

env -i PATH=/usr/bin:/bin ZANTH_BASE_URL="http://${sim#listening=}" ZANTH_API_TOKEN=zt \
  DESTINATION_URL="${hook#listening url=}incidents" DESTINATION_TOKEN=dt CAMERA_ID=front-door \
  MINIMUM_CONFIDENCE=0 POLL_SECONDS=1 ZANTH_PLUGIN_STATE_DIR=/var/lib/pelvane \
  "$(command -v chroot)" --userspec="$uid:$gid" "$root" /usr/bin/pelvane 2>"$work/pelvane.err" &
pelvane=$!
pids+=("$pelvane")
delivered=0
for _ in $(seq 1200); do  # 120 s at most
  if [ "$(grep -c . "$work/inbox.out")" -ge 2 ]; then delivered=1; break; fi
  kill -0 "$pelvane" 2>/dev/null || break
  sleep 0.1
done
[ "$delivered" -eq 1 ] || { cat "$work/pelvane.err" >&2; fail "no incident delivered"; }
pass "incident delivered: $(sed -n 2p "$work/inbox.out")"
kill -TERM "$pelvane"
status=0
wait "$pelvane" || status=$?
[ "$status" -eq 0 ] || { cat "$work/pelvane.err" >&2; fail "pelvane exited $status after SIGTERM"; }
[ -s "$root/var/lib/pelvane/cursor.json" ] || fail "no cursor in the image's state directory"
pass "SIGTERM: exit 0, cursor saved in /var/lib/pelvane"
echo "container test: all passed" >&2
