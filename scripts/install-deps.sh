#!/usr/bin/env bash
# Installs every Debian package that pelvane needs to build, test, benchmark and run its tools.
# Idempotent: packages already present are left alone. Runs as root, or through sudo.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # runtime: HTTP client (OpenSSL TLS, nghttp2 HTTP/2) and CA certificates
  libcurl4-openssl-dev ca-certificates
  # tests and tools: GoogleTest/GoogleMock, in-process fake servers and the tools' HTTPS (cpp-httplib
  # with OpenSSL), an HTTP/2 server, certificates
  libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev nghttp2-server openssl
  # fuzzing: clang 19 (clang 14 cannot compile libstdc++ 12's <expected>) with libFuzzer
  clang-19 libclang-rt-19-dev
  # benchmarks (scripts/bench.sh: the harness, the JSON libraries compared with, curl as the
  # baseline), media checks, and the chaos soak driver (scripts/soak.py)
  libbenchmark-dev nlohmann-json3-dev libsimdjson-dev python3 ffmpeg curl time
  # Unicode tables for the text helpers' generator
  unicode-data
  # packaging (scripts/package.sh): CPack's Debian generator reads the binary's type with file;
  # the check verifies the unit with systemd-analyze and runs lintian
  file systemd lintian
  # the manual page's lint test
  groff-base mandoc
  # the container test (ctest -L container): an offline image build and a Debian 12 base root
  podman debootstrap
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "installing: ${missing[*]}" >&2
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
