#!/usr/bin/env bash
# Runs every test of update on a fresh Debian machine: it installs what is missing (as root,
# through apt-get), builds both profiles, runs the unit and end-to-end tests, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, the Windows program under Wine, and
# the fuzz targets for a bounded time, and the Linux build in a QEMU guest on an emulated USB
# serial adapter. Any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

. scripts/packages.sh
packages=(cmake make g++ libgtest-dev clang libclang-rt-14-dev
          g++-mingw-w64-x86-64 wine wine64 ser2net)
# The release: Debian package and its lint, the .rpm, manual pages, 32-bit Windows programs
# under 32-bit Wine, zips.
packages+=(dpkg-dev man-db groff-base git zip unzip g++-mingw-w64-i686 wine32 python3 rpm lintian mandoc)
# The Windows table of update-many is read off a terminal multiplexer's screen.
packages+=(tmux)
ensure_packages "${packages[@]}"

# End-to-end tests spend most of their time waiting on the target, so they run several to a
# core; their timing margins hold on two cores.
jobs=$(( $(nproc) * 4 ))
[ "$jobs" -gt 48 ] && jobs=48

stage() { echo; echo "== $*"; }

stage "build and test (both profiles)"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-test -j "$(nproc)"
# The Windows cases (label wine) run later, on the release zips' programs (scripts/test-windows.sh).
ctest --test-dir build-test -j "$jobs" --output-on-failure --timeout 300 -LE wine

stage "build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
CC=clang CXX=clang++ cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DUPDATE_SANITIZE=ON
cmake --build build-sanitize -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize -j "$jobs" --output-on-failure --timeout 300 -LE 'fuzz|wine'

# test-package.sh builds the release and runs scripts/test-windows.sh on the zips' programs;
# test-guest.sh runs the Linux build in a QEMU guest on an emulated FTDI adapter (build-test's
# test program and simulator); test-labgrid.sh flashes through labgrid's own pytest plugin.
for extra in scripts/test-package.sh scripts/test-guest.sh scripts/test-labgrid.sh scripts/test-lava.sh scripts/test-fuzz.sh; do
  if [ -f "$extra" ]; then
    stage "$extra"
    bash "$extra"
  fi
done

stage "all tests passed"
