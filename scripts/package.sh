#!/usr/bin/env bash
# Builds the Debian package of pelvane, and with --check verifies it.
#
# Usage:
#   scripts/package.sh                      release build in build/package, then the .deb there
#   scripts/package.sh --check              the same, then the checks below
#   scripts/package.sh --check --from-build DIR
#                                           package an existing build tree DIR into a temporary
#                                           directory and check that (no configure, no build;
#                                           the ctest `package_check` runs this)
#
# The checks: the package's name, dependencies, maintainer scripts, changelog and exact file list;
# lintian when it is installed (no error allowed; the warnings that remain are explained in
# docs/operations.md); an
# install with dpkg into a throwaway root (dpkg-deb -x when not root); systemd-analyze verify and
# an offline security score of the installed unit, whose ExecStart names the installed binary;
# the installed pelvane, started with an empty environment, exits 2 after exactly one "config"
# record; removal leaves no file behind.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
from_build=
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1 ;;
    --from-build) from_build=${2:?--from-build needs a build directory}; shift ;;
    *) echo "usage: $0 [--check] [--from-build DIR]" >&2; exit 64 ;;
  esac
  shift
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pelvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "package check: FAIL: $*" >&2; exit 1; }
pass() { echo "package check: ok: $*" >&2; }

if [ -z "$from_build" ]; then
  bash scripts/install-deps.sh test
  build=build/package
  bash scripts/configure-release.sh "$build"
  cmake --build "$build" --target pelvane -j2
  out=$build
else
  build=$from_build
  out=$work/out
fi
[ -f "$build/CPackConfig.cmake" ] || fail "$build has no CPackConfig.cmake; configure it first"
rm -f "$out"/pelvane_*.deb
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=("$out"/pelvane_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single pelvane_*.deb in $out"
deb=${debs[0]}
echo "$deb"
[ "$check" -eq 1 ] || exit 0

# --- Metadata and contents ---
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pelvane ] || fail "package name $(field Package)"
depends=$(field Depends)
for dep in libcurl4 ca-certificates; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
# Supervisor notices are a datagram of pelvane's own: no libsystemd.
! grep -q libsystemd <<<"$depends" || fail "Depends names libsystemd: $depends"
pass "Depends: $depends"
dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - >"$work/control.list"
for script in postinst prerm postrm; do
  grep -Eq "^-rwxr-xr-x .* \./$script$" "$work/control.list" || fail "maintainer script $script"
done

# Every file and its mode and owner, nothing else: no tools, tests, benchmarks or fuzz targets.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$work/files"
sort >"$work/expected" <<'EOF'
-rwxr-xr-x root/root ./usr/bin/pelvane
-rw-r--r-- root/root ./usr/lib/systemd/system/pelvane@.service
-rw-r--r-- root/root ./usr/share/doc/pelvane/README.md
-rw-r--r-- root/root ./usr/share/doc/pelvane/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/pelvane/copyright
-rw-r--r-- root/root ./usr/share/doc/pelvane/examples/example.env
-rw-r--r-- root/root ./usr/share/doc/pelvane/operations.md
-rw-r--r-- root/root ./usr/share/man/man8/pelvane.8.gz
EOF
diff -u "$work/expected" "$work/files" >&2 || fail "package contents (- expected, + found)"
pass "contents"

# The changelog's latest entry is this version, signed by the package's maintainer.
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/pelvane/changelog.gz | gunzip \
  >"$work/changelog"
head -n 1 "$work/changelog" | grep -q "^pelvane ($(field Version)) " ||
  fail "changelog's first entry is not version $(field Version): $(head -n 1 "$work/changelog")"
grep -m1 '^ -- ' "$work/changelog" | grep -qF " -- $(field Maintainer)  " ||
  fail "changelog's first entry is not signed by $(field Maintainer)"
pass "changelog: $(head -n 1 "$work/changelog")"

if command -v lintian >/dev/null; then
  lintian --fail-on error --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
  pass "lintian: no errors, $(grep -c '^W: ' "$work/lintian.log" || true) warning(s)"
  sed 's/^/  /' "$work/lintian.log" >&2
else
  echo "package check: lintian is not installed: skipped (scripts/install-deps.sh installs it)" >&2
fi

# --- Install into a throwaway root, run, remove ---
inst=$work/root
mkdir -p "$inst/var/lib/dpkg/info" "$inst/var/lib/dpkg/updates" "$inst/var/log"
touch "$inst/var/lib/dpkg/status"
if [ "$(id -u)" -eq 0 ]; then
  # --force-all: the throwaway root has none of the dependencies, and maintainer scripts run
  # without chroot (they see DPKG_ROOT and leave the host's systemd alone).
  dpkg --root="$inst" --force-all -i "$deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
  status=$(dpkg --root="$inst" -s pelvane | sed -n 's/^Status: //p')
  [ "$status" = "install ok installed" ] || fail "dpkg status: $status"
  pass "dpkg --root -i: $status"
else
  dpkg-deb -x "$deb" "$inst"
  pass "dpkg-deb -x (not root: no dpkg database install)"
fi

# --- The unit ---
unit=$inst/usr/lib/systemd/system/pelvane@.service
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
program=${exec_line##* }
[ -x "$inst$program" ] || fail "the unit starts $program, which the package does not install"
! grep -n '@[A-Z_]*@' "$unit" || fail "unsubstituted names in the unit"
command -v systemd-analyze >/dev/null ||
  fail "systemd-analyze not found: install Debian's systemd package (scripts/install-deps.sh)"
# verify loads the template as an instance and checks every setting (and that /usr/bin/env
# exists); it needs no running systemd. Any output, a warning included, fails the check.
if ! systemd-analyze verify --man=no "$unit" >"$work/verify.log" 2>&1 ||
  [ -s "$work/verify.log" ]; then
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify pelvane@.service"
fi
pass "systemd-analyze verify"
# The sandbox is part of the contract: a weakened unit scores higher.
systemd-analyze security --offline=yes --threshold=20 "$unit" \
  >"$work/security.log" 2>&1 || { cat "$work/security.log" >&2; fail "sandbox exposure above 2.0"; }
pass "$(grep -o 'Overall exposure level.*' "$work/security.log")"

rc=0
env -i "$inst/usr/bin/pelvane" >"$work/stdout" 2>"$work/stderr" </dev/null || rc=$?
[ "$rc" -eq 2 ] || { cat "$work/stderr" >&2; fail "pelvane with no environment exited $rc, not 2"; }
[ ! -s "$work/stdout" ] || fail "pelvane wrote to standard output"
record='^time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}(Z|[+-][0-9]{2}:[0-9]{2}) level=ERROR msg=config err="ZANTH_BASE_URL is required"$'
[ "$(wc -l <"$work/stderr")" -eq 1 ] && grep -Eq "$record" "$work/stderr" ||
  { cat "$work/stderr" >&2; fail "expected one config record"; }
pass "installed pelvane: exit 2, $(cat "$work/stderr")"

if [ "$(id -u)" -eq 0 ]; then
  dpkg --root="$inst" --force-all --purge pelvane >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg --purge"; }
  left=$(cd "$inst" && find usr -type f 2>/dev/null || true)
  [ -z "$left" ] || fail "files left after purge: $left"
  pass "dpkg --root --purge"
fi
echo "package check: all passed: $deb" >&2
