#!/usr/bin/env bash
# The LAVA example (examples/lava) against the simulated target, with Debian's LAVA (installed
# with apt-get when root and missing) and the update and simtarget of a build directory
# (default build-test): tests/lava/bench.py renders the device dictionary through the example's
# device type with lava-server's own template loader, checks the jobs with LAVA's schema, runs
# them with lava-run as a worker would, behind ser2net on 127.0.0.1, and submits the flash job
# with lavacli to a whole LAVA instance of its own (PostgreSQL, lava-server, one lava-worker,
# all on 127.0.0.1). UPDATE_LAVA_SERVER=0 leaves the instance out.
# About 50 s, plus about 2 minutes of installing on a fresh machine; bounded by the bench's own
# limit and by timeout(1).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}

. scripts/packages.sh
ensure_packages lava-dispatcher lava-server lavacli postgresql python3-yaml ser2net telnet

for program in "$build/update" "$build/tools/simtarget"; do
  [ -x "$program" ] || { echo "$program is missing: build $build first" >&2; exit 1; }
done

server=()
[ "${UPDATE_LAVA_SERVER:-1}" = 0 ] || server=(--server)
# Debian's python3, where LAVA is installed, whatever python3 comes first on PATH.
timeout -k 20 420 /usr/bin/python3 tests/lava/bench.py --update "$build/update" \
  --simtarget "$build/tools/simtarget" --timeout 300 "${server[@]}" </dev/null
