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
#   5. The Kubernetes manifest (packaging/kubernetes/), in a copy with this image, loopback URLs
#      and names of its own, is read by `podman kube play --start=false`, which creates its pod
#      (the infra image podman builds from catatonit), claim and container. The container's
#      environment (ConfigMap, Secret and image), entrypoint, user and mount are taken from
#      `podman inspect` and the image's root runs with exactly those, read-only, with a host
#      directory that stands for the claim mounted where the manifest mounts it: one run delivers
#      an incident, a second one on the same directory continues after the saved cursor.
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
for tool in podman debootstrap chroot unshare mount; do
  command -v "$tool" >/dev/null || fail "$tool not found: install it (scripts/install-deps.sh)"
done
# podman builds the infra image of a pod from it (step 5): no pause image is pulled.
[ -x /usr/libexec/podman/catatonit ] ||
  fail "catatonit not found: install it (scripts/install-deps.sh container)"

podman=(podman --storage-driver vfs)
base=localhost/pelvane-debian:bookworm
image=localhost/pelvane:container-test
cache=${PELVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/pelvane}
work=$(mktemp -d "${TMPDIR:-/tmp}/pelvane-container.XXXXXX")
pids=()
container=
# Names of the pod, claim and Secret that the manifest's copy gets in step 5, so that an operator's
# own pelvane-front-door on this machine is never touched.
kube_name='pelvane-kube-test'
kube_secret='pelvane-kube-test-tokens'
kube_played=0

kube_down() {
  "${podman[@]}" pod rm -f "$kube_name-pod-0" >/dev/null 2>&1 || true
  "${podman[@]}" volume rm -f "$kube_name" >/dev/null 2>&1 || true
  "${podman[@]}" secret rm "$kube_secret" >/dev/null 2>&1 || true
}

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -z "$container" ] || "${podman[@]}" rm -f -v "$container" >/dev/null 2>&1 || true
  [ "$kube_played" -eq 0 ] || kube_down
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
"${podman[@]}" rm -f -v "$container" >/dev/null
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

first_line() {  # first_line FILE PATTERN: the first matching line, within 30 s
  for _ in $(seq 300); do
    grep -m1 -e "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$1" "${1%.out}.err" >&2 || true
  return 1
}
start_peers() {  # start_peers DIR: a simulator and an inbox of their own in DIR; sets sim and hook
  mkdir -p "$1"
  "$zanth_sim" --listen 127.0.0.1:0 --camera front-door --token zt --rate 1 --backlog 3 \
    >"$1/sim.out" 2>"$1/sim.err" &
  pids+=($!)
  "$inbox" --listen 127.0.0.1:0 --dir "$1/inbox" --token dt >"$1/inbox.out" 2>"$1/inbox.err" &
  pids+=($!)
  sim=$(first_line "$1/sim.out" '^listening=') || fail "the simulator did not start"
  hook=$(first_line "$1/inbox.out" '^listening url=') || fail "the inbox did not start"
}
start_peers "$work"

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

# --- 5. The Kubernetes manifest, played by podman, run twice on one claim ---
kube=$work/kube
start_peers "$kube"
manifest=packaging/kubernetes/pelvane.yaml
secret_yaml=packaging/kubernetes/secret.yaml
# The copy: this image, the loopback peers, every incident (MINIMUM_CONFIDENCE 0) polled each
# second, and names of its own. Each change shows again in what podman derives, checked below.
sed -e "s|^\( *image:\) localhost/pelvane:latest\$|\1 $image|" \
  -e "s|^\( *ZANTH_BASE_URL:\) .*|\1 http://${sim#listening=}|" \
  -e "s|^\( *DESTINATION_URL:\) .*|\1 ${hook#listening url=}incidents|" \
  -e 's|^\( *\)CAMERA_ID: front-door$|&\n\1MINIMUM_CONFIDENCE: "0"\n\1POLL_SECONDS: "1"|' \
  -e "s|pelvane-front-door|$kube_name|g; s|pelvane-tokens|$kube_secret|g" \
  "$manifest" >"$kube/pelvane.yaml"

# podman 4.3 stores a played Secret document as YAML, which its own secretKeyRef cannot read
# (it expects a JSON object of base64 values, the Secret's data): the Secret is made in that form
# from secret.yaml's keys, each with the test token of its name.
grep -qx '  name: pelvane-tokens' "$secret_yaml" || fail "$secret_yaml does not name pelvane-tokens"
keys=$(awk '/^stringData:/ { on = 1; next } on && /^  [A-Z_]+:/ { sub(/:.*/, ""); print $1 }
  on && /^[^ #]/ { on = 0 }' "$secret_yaml")
secret_json=
for key in $keys; do
  case "$key" in
    ZANTH_API_TOKEN) value=zt ;;
    DESTINATION_TOKEN) value=dt ;;
    *) fail "$secret_yaml: unexpected key $key" ;;
  esac
  secret_json+="${secret_json:+,}\"$key\":\"$(printf %s "$value" | base64 -w0)\""
done
[ "$(wc -w <<<"$keys")" -eq 2 ] || fail "$secret_yaml: keys $(tr '\n' ' ' <<<"$keys")"
kube_played=1
kube_down  # what an interrupted run left
printf '{%s}' "$secret_json" | "${podman[@]}" secret create "$kube_secret" - >/dev/null ||
  fail "podman secret create"
if ! "${podman[@]}" kube play --start=false "$kube/pelvane.yaml" >"$kube/play.log" 2>&1; then
  cat "$kube/play.log" >&2
  fail "podman kube play --start=false $manifest"
fi
ctr=$kube_name-pod-0-pelvane
derived() { "${podman[@]}" container inspect --format "$1" "$ctr"; }
pod_image=$(derived '{{.ImageName}}')
[ "$pod_image" = "$image" ] || fail "the pod's image is $pod_image"
infra=$("${podman[@]}" pod inspect --format '{{.InfraContainerID}}' "$kube_name-pod-0")
pass "podman kube play: pod $kube_name-pod-0 (infra image $("${podman[@]}" container inspect \
  --format '{{.ImageName}}' "$infra")), claim $kube_name"

# What the container would run with: environment, command, user, mount, root, probe.
mapfile -t pod_env < <(derived '{{range .Config.Env}}{{println .}}{{end}}' | grep .)
read -ra pod_command <<<"$(derived '{{.Config.Entrypoint}} {{range .Config.Cmd}}{{.}} {{end}}')"
pod_user=$(derived '{{.Config.User}}')
mounts=$(derived '{{range .Mounts}}{{.Type}} {{.Name}} {{.Destination}} {{.RW}}{{println}}{{end}}')
env_lines=$(printf '%s\n' "${pod_env[@]}")
for want in ZANTH_BASE_URL="http://${sim#listening=}" \
  DESTINATION_URL="${hook#listening url=}incidents" CAMERA_ID=front-door MINIMUM_CONFIDENCE=0 \
  POLL_SECONDS=1 ZANTH_API_TOKEN=zt DESTINATION_TOKEN=dt ZANTH_PLUGIN_STATE_DIR=/var/lib/pelvane; do
  grep -qxF -- "$want" <<<"$env_lines" || fail "the container's environment lacks ${want%%=*}"
done
[ "${pod_command[*]}" = /usr/bin/pelvane ] || fail "the container runs ${pod_command[*]}"
[ "$pod_user" = "$uid:$gid" ] || fail "the container's user is $pod_user, not pelvane's $uid:$gid"
[ "$(grep . <<<"$mounts")" = "volume $kube_name /var/lib/pelvane true" ] ||
  fail "the container's mounts: $mounts"
[ "$(derived '{{.HostConfig.ReadonlyRootfs}}')" = true ] || fail "the root file system is writable"
[[ " $(derived '{{.HostConfig.SecurityOpt}}') " == *no-new-privileges* ]] ||
  fail "privileges may grow: $(derived '{{.HostConfig.SecurityOpt}}')"
# The liveness probe: podman makes the exec command a health check through the shell.
grep -qx ' *command: \[pelvane, --status\]' "$manifest" ||
  fail "the manifest's probe is not pelvane --status"
probe=$(derived '{{range .Config.Healthcheck.Test}}{{.}} {{end}}')
[ "$probe" = "CMD-SHELL pelvane --status || exit 1 " ] || fail "the health check is $probe"
pass "derived: ${#pod_env[@]} variables (ConfigMap, Secret, image), ${pod_command[*]} as" \
  "$pod_user, read-only root, claim at /var/lib/pelvane, probe pelvane --status"

# The claim as the kubelet hands it over with fsGroup: the root's, group-writable by the user's
# group. It is mounted where podman mounts the volume, in a root that is read-only.
claim=$kube/claim
install -d -o 0 -g "${pod_user#*:}" -m 2775 "$claim"
# in_pod CMD...: CMD in the image's root as the container runs it. It replaces the calling shell,
# so that a background job's pid is CMD's own: call it in a subshell.
in_pod() {
  exec unshare --mount --propagation private /bin/sh -c '
    root=$1 claim=$2; shift 2
    mount --bind "$root" "$root" && mount -o remount,bind,ro "$root" &&
      mount --bind "$claim" "$root/var/lib/pelvane" &&
      mount -o remount,bind,nosuid,nodev "$root/var/lib/pelvane" || exit 125
    exec "$@"' sh "$root" "$claim" \
    env -i "${pod_env[@]}" "$(command -v chroot)" --userspec="$pod_user" "$root" "$@"
}
incident_ids() {  # incident_ids FROM: the detection id of every delivery from line FROM on
  tail -n "+$1" "$kube/inbox.out" | sed -n 's/^delivery_id=front-door:incident:\([0-9]*\) .*/\1/p'
}
run_pod() {  # run_pod N AFTER: the pod's pelvane until a delivery with an id past AFTER arrives
  (in_pod "${pod_command[@]}") 2>"$kube/pelvane-$1.err" &
  pod_pid=$!
  pids+=("$pod_pid")
  local _ id
  for _ in $(seq 1200); do  # 120 s at most
    for id in $(incident_ids 2); do
      [ "$id" -le "$2" ] || return 0
    done
    kill -0 "$pod_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$kube/pelvane-$1.err" >&2
  fail "run $1: no incident delivered"
}
stop_pod() {  # stop_pod N: SIGTERM, then status 0
  local status=0
  kill -TERM "$pod_pid"
  wait "$pod_pid" || status=$?
  [ "$status" -eq 0 ] ||
    { cat "$kube/pelvane-$1.err" >&2; fail "run $1: exit $status after SIGTERM"; }
}
cursor_after() { sed -n 's/.*"after_id":"\([0-9]*\)".*/\1/p' "$claim/cursor.json" 2>/dev/null; }

run_pod 1 0
stop_pod 1
first=$(incident_ids 2 | head -n1)
run1_lines=$(grep -c . "$kube/inbox.out")
run1_last=$(incident_ids 2 | sort -n | tail -n1)
saved=$(cursor_after)
[ -n "$saved" ] || fail "run 1 left no cursor in the claim"
[ "$first" -le "$saved" ] || fail "run 1 delivered incident $first but its cursor stops at $saved"
pass "run 1: incidents $(incident_ids 2 | tr '\n' ' ')delivered, SIGTERM: exit 0," \
  "cursor after $saved in the claim"

run_pod 2 "$run1_last"
status=0
(in_pod /bin/sh -c "${probe#CMD-SHELL }") >"$kube/status.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$kube/status.out" >&2; fail "the liveness probe exited $status"; }
grep -q '^service: running' "$kube/status.out" ||
  { cat "$kube/status.out" >&2; fail "the liveness probe did not see the service running"; }
pass "liveness probe beside the service: $(tr '\n' ';' <"$kube/status.out")"
stop_pod 2
for id in $(incident_ids "$((run1_lines + 1))"); do
  [ "$id" -gt "$saved" ] || fail "run 2 delivered incident $id again, before its cursor ($saved)"
done
pass "run 2 continued after the cursor: incidents" \
  "$(incident_ids "$((run1_lines + 1))" | tr '\n' ' ')delivered, none at or before $saved"
echo "container test: all passed" >&2
