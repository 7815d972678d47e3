#!/usr/bin/env bash
# Installs the Debian packages that one purpose needs, and only those, and for the test set the
# npm packages of its lock files (npm ci). Idempotent: packages already present are left alone.
# Runs as root, or through sudo; npm runs as the caller. Prints one line per stage; apt's own
# output goes to a log file that is shown when it fails.
#
# Usage: scripts/install-deps.sh [--list] [SET...]   (default: all)
#   --list     print the Debian packages of the sets, one a line, and install nothing
#   demo       build pelvane and its two tools, run them (scripts/demo.sh)
#   test       demo + what the README's test command runs (scripts/test.sh)
#   fuzz       demo + clang 19 with libFuzzer (scripts/fuzz.sh)
#   container  the container test's podman, debootstrap and catatonit (ctest -L container)
#   bench      test + the baselines that scripts/bench.sh compares with
#   ci         what .ci/run runs: test, fuzz and container
#   all        every set
set -euo pipefail

demo=(
  # build
  build-essential cmake ninja-build pkg-config
  # runtime: HTTP client (OpenSSL TLS, nghttp2 HTTP/2); the demo's peers are on loopback, and its
  # https mode trusts a CA of its own, so it needs no CA certificates
  libcurl4-openssl-dev
  # the tools: cpp-httplib with OpenSSL for HTTPS, and openssl for the demo's certificates
  libcpp-httplib-dev libssl-dev openssl
)
test=(
  # GoogleTest/GoogleMock, an HTTP/2 server, the soak driver (scripts/soak.py)
  libgtest-dev libgmock-dev nghttp2-server python3
  # the system's trust store: the package depends on it, and the network tests read it
  ca-certificates
  # packaging (scripts/package.sh): CPack's Debian generator reads the binary's type with file;
  # the check verifies the unit with systemd-analyze and runs lintian
  file systemd lintian
  # the manual page's lint test
  groff-base mandoc
  # ffprobe, which checks that the simulator's clips play as long as their window
  ffmpeg
  # the Unicode data that the text helpers' tables are checked against
  unicode-data
  # the interop tests' receivers (tools/interop): werkzeug, HTTP::Entity::Parser behind
  # HTTP::Daemon, and nginx in front of the inbox; busboy and the Standard Webhooks verifiers
  # (standardwebhooks, svix) come from npm
  python3-werkzeug libhttp-entity-parser-perl libhttp-daemon-perl nginx
  # and the receivers that hand their application an empty form when it comes chunked: Django
  # under gunicorn, Flask under uWSGI (its HTTP socket and its HTTP router); Debian's versions
  # are the ones tested
  python3-django gunicorn uwsgi uwsgi-plugin-python3 python3-flask
  # the metrics test's scraper: node_exporter with only its textfile collector reads the cameras'
  # METRICS_FILEs (its service is not started: the test runs its own on a free port)
  prometheus-node-exporter
  # promtool, which checks the example alert rules of docs/operations.md and runs their unit tests
  # (the Prometheus server that comes with it is not started)
  prometheus
  # the inbox page's browser test: headless Chromium, driven through puppeteer-core from npm
  # (never a browser of its own), and ffprobe to measure the clips; standardwebhooks from npm
  # signs its signed delivery as other senders do
  chromium ffmpeg
)
# Node.js and npm for the busboy receiver, the signature verifier and the browser test. A machine
# with a Node from outside Debian has npm with it, and that nodejs conflicts with Debian's npm
# package: take Debian's only when either is missing.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  test+=(nodejs npm)
fi
fuzz=(
  # clang 19 (clang 14 cannot compile libstdc++ 12's <expected>) with libFuzzer
  clang-19 libclang-rt-19-dev
)
container=(
  # an offline image build and a Debian 12 base root
  podman debootstrap
  # the pause binary that podman builds a pod's infra image from (podman kube play), offline
  catatonit
)
# npm packages of the test set: each directory's package-lock.json, installed with npm ci
test_npm=(tools/interop/node tools/webhook-inbox/browser)
bench=(
  # the harness, the JSON libraries compared with, curl as the baseline, media checks
  libbenchmark-dev nlohmann-json3-dev libsimdjson-dev curl time ffmpeg
)

list=false
if [ "${1:-}" = --list ]; then
  list=true
  shift
fi
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(all)
packages=()
npm_dirs=()
done_dirs=()
for set in "${sets[@]}"; do
  case "$set" in
    demo) packages+=("${demo[@]}") ;;
    test) packages+=("${demo[@]}" "${test[@]}"); npm_dirs+=("${test_npm[@]}") ;;
    fuzz) packages+=("${demo[@]}" "${fuzz[@]}") ;;
    container) packages+=("${container[@]}") ;;
    bench) packages+=("${demo[@]}" "${test[@]}" "${bench[@]}"); npm_dirs+=("${test_npm[@]}") ;;
    ci) packages+=("${demo[@]}" "${test[@]}" "${fuzz[@]}" "${container[@]}"); npm_dirs+=("${test_npm[@]}") ;;
    all) packages+=("${demo[@]}" "${test[@]}" "${fuzz[@]}" "${container[@]}" "${bench[@]}"); npm_dirs+=("${test_npm[@]}") ;;
    *) echo "usage: scripts/install-deps.sh [--list] [demo|test|fuzz|container|bench|ci|all]..." >&2; exit 2 ;;
  esac
done
unique=()
for p in "${packages[@]}"; do
  [[ " ${unique[*]} " == *" $p "* ]] || unique+=("$p")
done
if $list; then
  printf '%s\n' "${unique[@]}"
  exit 0
fi

say() { echo "install-deps: $*" >&2; }

missing=()
for p in "${unique[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  say "the ${#unique[@]} packages of ${sets[*]} are installed"
else
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
  log=$(mktemp "${TMPDIR:-/tmp}/pelvane-install-deps.XXXXXX.log")
  started=$SECONDS

  # Packages are installed for their programs: a service that one brings (nginx's web server on
  # port 80) is not started, unless the machine has its own policy for that already.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    trap '"${sudo[@]}" rm -f "$policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
  fi

  # Runs apt-get with its output in the log; on failure shows the log's end and exits.
  run_apt() {
    local what=$1
    shift
    if ! "${apt[@]}" "$@" >>"$log" 2>&1; then
      tail -n 30 "$log" >&2
      say "$what failed; apt's output: $log"
      exit 1
    fi
  }

  say "updating package lists"
  run_apt "apt-get update" update -q

  # What the install brings in all: the packages with their dependencies, and their size.
  plan=$("${apt[@]}" --print-uris -y install --no-install-recommends "${missing[@]}" 2>>"$log") || {
    tail -n 30 "$log" >&2
    say "apt-get cannot plan the install; apt's output: $log"
    exit 1
  }
  count=$(sed -n 's/.* \([0-9]*\) newly installed.*/\1/p' <<<"$plan")
  download=$(sed -n 's/^Need to get \(.*\) of archives.*/\1/p' <<<"$plan")
  disk=$(sed -n 's/^After this operation, \(.*\) of additional.*/\1/p' <<<"$plan")
  say "installing ${#missing[@]} packages: ${missing[*]}"
  say "with their dependencies ${count:-?} packages: ${download:-0 B} to download, ${disk:-0 B} on disk"

  # apt reports its stages on a status descriptor: "dlstatus:N:PERCENT:..." while downloading and
  # "pmstatus:PACKAGE:PERCENT:..." while unpacking and configuring. One line per quarter of each.
  if ! "${apt[@]}" -o APT::Status-Fd=3 install -y -q --no-install-recommends "${missing[@]}" \
    3>&1 >>"$log" 2>&1 | {
      shown_dl=-1 shown_pm=-1
      while IFS=: read -r kind _ percent _; do
        percent=${percent%%.*}
        [[ "$percent" =~ ^[0-9]+$ ]] || continue
        step=$((percent / 25 * 25))
        case "$kind" in
          dlstatus) [ "$step" -le "$shown_dl" ] || { shown_dl=$step; say "downloading: ${step}%"; } ;;
          pmstatus) [ "$step" -le "$shown_pm" ] || { shown_pm=$step; say "unpacking and setting up: ${step}%"; } ;;
        esac
      done
    }; then
    tail -n 30 "$log" >&2
    say "apt-get install failed; apt's output: $log"
    exit 1
  fi
  rm -f "$log"
  say "installed in $((SECONDS - started)) s"
fi

# npm ci once per lock file: the lock that the last install used is kept beside node_modules.
root=$(cd "$(dirname "$0")/.." && pwd)
for dir in "${npm_dirs[@]}"; do
  [[ " ${done_dirs[*]-} " == *" $dir "* ]] && continue
  done_dirs+=("$dir")
  if ! cmp -s "$root/$dir/package-lock.json" "$root/$dir/node_modules/.installed-lock.json"; then
    say "npm ci in $dir"
    (cd "$root/$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp "$root/$dir/package-lock.json" "$root/$dir/node_modules/.installed-lock.json"
  fi
done
