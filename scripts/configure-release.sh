#!/usr/bin/env bash
# Configures a release build of pelvane in BUILD_DIR with Debian's hardened build flags (-O2,
# stack protector, fortify, full RELRO with bind-now), no tests and no benchmarks; CMake's own
# -O3 for Release is left out (gcc 12 warns falsely in std::string at -O3). Further arguments go
# to cmake. Used by scripts/package.sh and the Containerfile.
# Usage: scripts/configure-release.sh BUILD_DIR [CMAKE_ARG...]
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [CMAKE_ARG...]}
shift
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$(dirname "$0")/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DPELVANE_WERROR=ON -DPELVANE_BUILD_TESTS=OFF -DPELVANE_BUILD_BENCH=OFF "$@" >/dev/null
