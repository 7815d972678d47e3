#!/usr/bin/env bash
# Installs the Debian packages that one purpose needs, and only those. Idempotent: packages
# already present are left alone. Runs as root, or through sudo.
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
  # the inbox page's browser tests: headless Chromium driven from Node through puppeteer-core
  # (tools/webhook-inbox/browser, installed below with npm ci), ffprobe to measure the clips
  chromium nodejs npm ffmpeg
)
fuzz=(
  # clang 19 (clang 14 cannot compile libstdc++ 12's <expected>) with libFuzzer
  clang-19 libclang-rt-19-dev
)
container=(
  # an offline image build and a Debian 12 base root
  podman debootstrap
)
bench=(
  # the harness, the JSON libraries compared with, curl as the baseline, media checks, and the
  # Unicode tables for the text helpers' generator
  libbenchmark-dev nlohmann-json3-dev libsimdjson-dev curl time ffmpeg unicode-data
)

sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(all)
packages=()
for set in "${sets[@]}"; do
  case "$set" in
    demo) packages+=("${demo[@]}") ;;
    test) packages+=("${demo[@]}" "${test[@]}") ;;
    fuzz) packages+=("${demo[@]}" "${fuzz[@]}") ;;
    container) packages+=("${container[@]}") ;;
    bench) packages+=("${demo[@]}" "${test[@]}" "${bench[@]}") ;;
    ci) packages+=("${demo[@]}" "${test[@]}" "${fuzz[@]}" "${container[@]}") ;;
    all) packages+=("${demo[@]}" "${test[@]}" "${fuzz[@]}" "${container[@]}" "${bench[@]}") ;;
    *) echo "usage: scripts/install-deps.sh [demo|test|fuzz|container|bench|ci|all]..." >&2; exit 2 ;;
  esac
done

# A Node.js from outside Debian brings its own npm and conflicts with Debian's npm package.
if command -v node >/dev/null && command -v npm >/dev/null; then
  kept=()
  for p in "${packages[@]}"; do
    [ "$p" = nodejs ] || [ "$p" = npm ] || kept+=("$p")
  done
  packages=("${kept[@]}")
fi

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
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' npm packages, exactly as locked, as the calling user; again only when the
# lock file changed since the last install. No browser is downloaded: the tests use Chromium's.
if [[ " ${packages[*]} " == *" chromium "* ]]; then
  browser=$(cd "$(dirname "$0")/../tools/webhook-inbox/browser" && pwd)
  if ! cmp -s "$browser/package-lock.json" "$browser/node_modules/.installed-lock.json"; then
    echo "installing: npm packages of $browser" >&2
    (cd "$browser" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    cp "$browser/package-lock.json" "$browser/node_modules/.installed-lock.json"
  fi
fi
