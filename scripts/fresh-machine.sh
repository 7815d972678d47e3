#!/usr/bin/env bash
# Tries the README's two commands as a new user would on a fresh machine: debootstraps a minimal
# Debian 12 (variant minbase, from the host's apt mirror) into a temporary directory, clones the
# committed state of this repository into it, and in a chroot runs
#   1. scripts/demo.sh, for about a minute once pelvane runs (incidents must arrive), then
#   2. scripts/test.sh,
# and reports each command's result. Exits 0 when both passed. Run it before closing any change
# of dependencies or scripts; it is not part of CI (both commands install their packages and
# build from nothing: about 15 minutes on a quiet machine, an hour on a busy shared one).
#
# Usage (as root): scripts/fresh-machine.sh [--demo-seconds N] [--keep]
#   --keep  leaves the root in place for a look (the path is printed); mounts are always undone.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/debian-root.sh

demo_seconds=60
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --demo-seconds) demo_seconds=${2:?}; shift ;;
    --keep) keep=1 ;;
    *) echo "usage: $0 [--demo-seconds N] [--keep]" >&2; exit 64 ;;
  esac
  shift
done

say() { echo "fresh machine: $*" >&2; }
[ "$(id -u)" -eq 0 ] || { say "needs root (debootstrap, mounts, chroot)"; exit 1; }
for tool in debootstrap git chroot mount; do
  command -v "$tool" >/dev/null || { say "$tool not found (scripts/install-deps.sh)"; exit 1; }
done
commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  say "the work tree has uncommitted changes; only the commit $commit is tried"
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/pelvane-fresh.XXXXXX")
root=$work/root
mounted=()
demo_pid=

cleanup() {
  if [ -n "$demo_pid" ]; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  # Whatever the chroot left running (build servers, test peers) would hold the mounts.
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && kill -KILL "$pid" 2>/dev/null || true
  done
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" || true
  done
  if [ "$keep" -eq 1 ]; then
    say "kept: $root (logs in $work)"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

make_debian_root "$root"
say "minimal Debian 12 in $root ($(du -sh "$root" | cut -f1))"

git clone --quiet --no-checkout "$(pwd)" "$root/root/pelvane"
git -C "$root/root/pelvane" checkout --quiet --detach "$commit"
say "cloned commit $commit into /root/pelvane"

# What a booted machine has: kernel file systems, devices, a resolver. Slave propagation keeps
# the unmounts below from reaching the host's own mounts.
for fs in proc sys dev; do
  mount --rbind "/$fs" "$root/$fs"
  mount --make-rslave "$root/$fs"
  mounted+=("$root/$fs")
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# A command line in the chroot as root, from the clone, with a login's plain environment. Each
# step execs the next, so a process started with it in the background is the command itself.
in_root=(env -i HOME=/root TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  LANG=C.UTF-8)
# The site's own certificate authorities (a proxy that inspects TLS on the way out, say): a machine
# on this network trusts them, so the root does too, for the system store that ca-certificates
# builds and for npm's downloads, which Node checks against its own list plus these.
site_cas=(/usr/local/share/ca-certificates/*.crt)
if [ -e "${site_cas[0]}" ]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp "${site_cas[@]}" "$root/usr/local/share/ca-certificates/"
  cat "${site_cas[@]}" >"$root/root/site-cas.pem"
  in_root+=(NODE_EXTRA_CA_CERTS=/root/site-cas.pem)
  say "the root trusts the site's ${#site_cas[@]} local certificate authorities, as the host does"
fi
in_root+=(chroot "$root" /bin/bash -c)

# --- 1. scripts/demo.sh: install, build, run; then a minute of incidents ---
demo_log=$work/demo.log
"${in_root[@]}" "cd /root/pelvane && exec scripts/demo.sh" >"$demo_log" 2>&1 &
demo_pid=$!
started=0
for _ in $(seq 7200); do  # 2 hours at most for its install and build
  if grep -q '^demo: pelvane ' "$demo_log"; then started=1; break; fi
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 1
done
demo_ok=0
if [ "$started" -eq 1 ]; then
  say "demo: pelvane runs; letting it forward for ${demo_seconds} s"
  sleep "$demo_seconds"
fi
# SIGTERM, as Ctrl-C would: the demo stops pelvane and its peers and counts the incidents.
kill -TERM "$demo_pid" 2>/dev/null || true
wait "$demo_pid" 2>/dev/null || true
demo_pid=
stored=$(sed -n 's/^demo: stopped; the inbox stored \([0-9]*\) incident(s).*/\1/p' "$demo_log")
if [ "$started" -eq 1 ] && [ "${stored:-0}" -gt 0 ] && ! grep -q '^demo: pelvane ended' "$demo_log"; then
  demo_ok=1
  say "demo: PASS: ${stored} incident(s) stored in ${demo_seconds} s"
else
  tail -n 30 "$demo_log" >&2
  say "demo: FAIL (started=$started, incidents=${stored:-none}); log: $demo_log"
fi

# --- 2. scripts/test.sh: install, build, every test of the default preset ---
test_log=$work/test.log
test_ok=0
if "${in_root[@]}" "cd /root/pelvane && exec scripts/test.sh" >"$test_log" 2>&1; then
  test_ok=1
  say "test: PASS: $(grep -E 'tests passed' "$test_log" | tail -n 1)"
else
  grep -E 'tests passed|\(Failed\)|\*\*\*|Error|FAIL' "$test_log" | tail -n 30 >&2 || tail -n 30 "$test_log" >&2
  say "test: FAIL; log: $test_log"
fi

if [ "$demo_ok" -eq 0 ] || [ "$test_ok" -eq 0 ]; then
  keep=1
  exit 1
fi
say "both README commands passed on a minimal Debian 12"
