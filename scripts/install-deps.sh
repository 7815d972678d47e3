#!/usr/bin/env bash
# Installs the Debian packages that one purpose needs, and only those, and for the test set the
# npm packages of its lock files (npm ci). Idempotent: packages already present are left alone.
# Runs as root, or through sudo; npm runs as the caller.
#
# Usage: scripts/install-deps.sh [SET...]   (default: all)
#   demo       build pelvane and its two tools, run them (scripts/demo.sh)
#   test       demo + what the README's test command runs (scripts/test.sh)
#   fuzz       demo + clang 19 with libFuzzer (scripts/fuzz.sh)
#   container  the container test's podman and debootstrap (ctest -L container)
#   bench      test + the baselines that scripts/bench.sh compares with
#   ci         what .ci/run runs: test, fuzz and container
#   all        every set
set -euo pipefail

demo=(
  # build
  build-essential cmake ninja-build pkg-config
  # runtime: HTTP client (OpenSSL TLS, nghttp2 HTTP/2) and CA certificates
  libcurl4-openssl-dev ca-certificates
  # the tools: cpp-httplib with OpenSSL for HTTPS, and openssl for the demo's certificates
  libcpp-httplib-dev libssl-dev openssl
)
test=(
  # GoogleTest/GoogleMock, an HTTP/2 server, the soak driver (scripts/soak.py)
  libgtest-dev libgmock-dev nghttp2-server python3
  # packaging (scripts/package.sh): CPack's Debian generator reads the binary's type with file;
  # the check verifies the unit with systemd-analyze and runs lintian
  file systemd lintian
  # the manual page's lint test
  groff-base mandoc
  # the Unicode data that the text helpers' tables are checked against
  unicode-data
  # the interop tests' receivers (tools/interop): werkzeug, HTTP::Entity::Parser behind
  # HTTP::Daemon, and nginx in front of the inbox; busboy comes from npm
  python3-werkzeug libhttp-entity-parser-perl libhttp-daemon-perl nginx
  # the inbox page's browser test: headless Chromium, driven through puppeteer-core from npm
  # (never a browser of its own), and ffprobe to measure the clips
  chromium ffmpeg
)
# Node.js and npm for the busboy receiver and the browser test. A machine with a Node from outside
# Debian has npm with it, and that nodejs conflicts with Debian's npm package: take Debian's only
# when either is missing.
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
)
# npm packages of the test set: each directory's package-lock.json, installed with npm ci
test_npm=(tools/interop/node tools/webhook-inbox/browser)
bench=(
  # the harness, the JSON libraries compared with, curl as the baseline, media checks
  libbenchmark-dev nlohmann-json3-dev libsimdjson-dev curl time ffmpeg
)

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
    *) echo "usage: scripts/install-deps.sh [demo|test|fuzz|container|bench|ci|all]..." >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  # Packages are installed for their programs: a service that one brings (nginx's web server on
  # port 80) is not started, unless the machine has its own policy for that already.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    trap '"${sudo[@]}" rm -f "$policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
  fi
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ci once per lock file: the lock that the last install used is kept beside node_modules.
root=$(cd "$(dirname "$0")/.." && pwd)
for dir in "${npm_dirs[@]}"; do
  [[ " ${done_dirs[*]-} " == *" $dir "* ]] && continue
  done_dirs+=("$dir")
  if ! cmp -s "$root/$dir/package-lock.json" "$root/$dir/node_modules/.installed-lock.json"; then
    echo "npm ci in $dir" >&2
    (cd "$root/$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp "$root/$dir/package-lock.json" "$root/$dir/node_modules/.installed-lock.json"
  fi
done
