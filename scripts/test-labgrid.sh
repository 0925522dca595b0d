#!/usr/bin/env bash
# The labgrid example (examples/labgrid) against the simulated target: Debian's python3-labgrid
# and ser2net (installed with apt-get when root and missing), the update and simtarget of a
# build directory (default build-test, as scripts/test.sh builds it), and tests/labgrid/bench.py
# under Debian's own python3, for a ser2net port over RFC 2217, one raw, and a local port.
# About 25 s; bounded by the bench's own limit and by timeout(1).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}

. scripts/packages.sh
ensure_packages python3-labgrid python3-pytest python3-yaml ser2net

for program in "$build/update" "$build/tools/simtarget"; do
  [ -x "$program" ] || { echo "$program is missing: build $build first" >&2; exit 1; }
done

# Debian's python3, where python3-labgrid is installed, whatever python3 comes first on PATH.
timeout -k 10 180 /usr/bin/python3 tests/labgrid/bench.py --update "$build/update" \
  --simtarget "$build/tools/simtarget" --timeout 120 </dev/null
